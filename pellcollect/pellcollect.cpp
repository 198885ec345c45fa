// The secondary log collector. Each call appends one line to
// "pellcollect.log" in the host's log folder:
//   StartLogCollectorSDK product=[ZENTU-PC] host=[zentu] uid=[42]
//   EnablePullLog
//   onRecvServiceData length=[5] data=[hello]
// Bytes of the data outside printable ASCII are written as \xNN, so a line
// always stays one line.

#include <QFile>
#include <QString>

#include <cstdio>
#include <mutex>
#include <string>

#include "hx/appdatapath.h"

#define PELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_logMutex;

std::string printable(const char* data, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string text(const char* value)
{
    return value ? printable(value, std::char_traits<char>::length(value)) : std::string("(null)");
}

void appendLine(const std::string& line)
{
    const QString folder = QString::fromStdWString(HxUtility::AppDataPath::GetLogPath());
    if (folder.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    QFile file(folder + QStringLiteral("/pellcollect.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.data(), static_cast<qint64>(line.size()));
    file.write("\n", 1);
}

} // namespace

PELL_EXPORT void StartLogCollectorSDK(const char* product, const char* hostFolderName, const char* uid)
{
    appendLine("StartLogCollectorSDK product=[" + text(product) + "] host=[" + text(hostFolderName) +
               "] uid=[" + text(uid) + "]");
}

PELL_EXPORT void EnablePullLog()
{
    appendLine("EnablePullLog");
}

PELL_EXPORT void onRecvServiceData(const char* data, int length)
{
    const std::size_t size = (data && length > 0) ? static_cast<std::size_t>(length) : 0;
    char count[16];
    std::snprintf(count, sizeof count, "%d", length);
    appendLine(std::string("onRecvServiceData length=[") + count + "] data=[" +
               (size ? printable(data, size) : std::string()) + "]");
}
