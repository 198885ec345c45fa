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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The file is the user's alone (0600, as every log of the host), also when
// an older one was made with a wider mode.
void appendLine(const std::string& line)
{
    const QString folder = QString::fromStdWString(HxUtility::AppDataPath::GetLogPath());
    if (folder.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/pellcollect.log"));
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600);
    const std::string whole = line + '\n';
    // One write: the line lands whole beside other writers.
    const ssize_t written = ::write(fd, whole.data(), whole.size());
    (void)written;
    ::close(fd);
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
