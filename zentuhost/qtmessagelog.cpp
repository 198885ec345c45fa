/*
 * Installs a process-wide Qt message handler that turns each message's type into a host log level,
 * drops it when that level is off, and otherwise hands its text, category, function and line to
 * DoLog2().
 */
#include "qtmessagelog.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "hx/hxlog.h"

namespace {

constexpr char kModule[] = "ZentuHost";

unsigned short levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return kHxLogDebug;
    case QtInfoMsg: return kHxLogInfo;
    case QtWarningMsg: return kHxLogWarning;
    // Qt ends the process itself once the handler has returned from a fatal message.
    case QtCriticalMsg:
    case QtFatalMsg: return kHxLogError;
    }
    return kHxLogWarning;
}

void forward(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const unsigned short level = levelOf(type);
    // Tested first, so a disabled level costs no copies.
    if (!IsLogLevelEnabled(level))
        return;
    // Release builds carry no file or function; the category names the source.
    const QByteArray source = context.category ? QByteArray(context.category) : QByteArray("qt");
    const QByteArray function = context.function ? QByteArray(context.function) : QByteArray("qt");
    DoLog2(level, kModule, source.constData(), static_cast<unsigned short>(context.line > 0 ? context.line : 0),
           function.constData(), reinterpret_cast<const char16_t*>(message.utf16()), "zentu");
}

} // namespace

void installQtMessageLog()
{
    qInstallMessageHandler(forward);
}
