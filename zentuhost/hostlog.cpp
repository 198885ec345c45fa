#include "hostlog.h"

#include <QByteArray>

#include "hx/hxlog.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr char kModule[] = "ZentuHost";

// "zentuhost/serviceconnection" from the compiler's path of the source file.
QByteArray sourcePath(const char* file)
{
    QByteArray path(file);
    const int slash = path.lastIndexOf('/');
    if (slash >= 0)
        path = path.mid(slash + 1);
    const int dot = path.lastIndexOf('.');
    if (dot > 0)
        path.truncate(dot);
    return "zentuhost/" + path;
}

// "ServiceConnection::run" from "void ServiceConnection::run()".
QByteArray functionName(const char* prettyFunction)
{
    QByteArray name(prettyFunction);
    const int paren = name.indexOf('(');
    if (paren >= 0)
        name.truncate(paren);
    const int space = name.lastIndexOf(' ');
    if (space >= 0)
        name = name.mid(space + 1);
    return name.replace("{anonymous}::", "");
}

} // namespace

HostLogLine::HostLogLine(const char* file, int line, const char* function, unsigned short level)
    : m_file(file), m_line(line), m_level(level), m_function(functionName(function))
{
}

HostLogLine::~HostLogLine()
{
    const QByteArray source = sourcePath(m_file);
    const bool enabled = IsLogLevelEnabled(m_level);
    const QString text = enabled ? m_text : QString();
    DoLog2(m_level, kModule, source.constData(), static_cast<unsigned short>(m_line), m_function.constData(),
           reinterpret_cast<const char16_t*>(text.utf16()), "zentu");
}

HostLogLine& HostLogLine::operator<<(const QString& text)
{
    m_text += text;
    return *this;
}

HostLogLine& HostLogLine::operator<<(const char* text)
{
    m_text += QString::fromUtf8(text);
    return *this;
}

HostLogLine& HostLogLine::operator<<(qint64 value)
{
    m_text += QString::number(value);
    return *this;
}

HostLogLine& HostLogLine::operator<<(quint64 value)
{
    m_text += QString::number(value);
    return *this;
}

HostLogLine& HostLogLine::operator<<(bool value)
{
    m_text += value ? QStringLiteral("true") : QStringLiteral("false");
    return *this;
}

void hostNoticeOnce(const char* key, const QString& text)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!said.insert(key).second)
            return;
    }
    std::fprintf(stderr, "zentu: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}
