#include "hx/hxlog.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<unsigned short> g_minimumLevel{0};

// The installed handler is shared so that a call already under way keeps it
// alive while another thread replaces it.
std::mutex g_handlerMutex;
std::shared_ptr<const HxLogHandler> g_handler;

std::shared_ptr<const HxLogHandler> currentHandler()
{
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    return g_handler;
}

// The default sink's file. Kept open between records and opened again when
// the path changes (another ZENTU_HOME, another name or folder) or when
// another process has rotated it. With a size limit the file is rotated
// before a line would take it past the limit: name.1 ... name.<keep> hold
// the older lines, the oldest is dropped. Several processes may write one
// file: the rotation runs under an exclusive flock on the file and only when
// the file at the path is still the full one this process writes.
class FileSink {
public:
    ~FileSink() { closeLocked(); }

    void setFileName(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fileName = name;
    }

    void setFolder(const std::string& folder)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_folder = folder;
    }

    void setStandardError(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_standardError = on;
    }

    void setRotation(std::uint64_t maxBytes, unsigned keep)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maxBytes = maxBytes;
        m_keep = keep;
    }

    std::string path()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_standardError ? std::string("-") : pathLocked();
    }

    void write(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_standardError) {
            writeAll(STDERR_FILENO, line);
            return;
        }
        const std::string target = pathLocked();
        if (target.empty())
            return;
        if (m_fd < 0 || target != m_openPath || movedAway())
            openLocked(target);
        if (m_fd < 0)
            return;
        if (m_maxBytes > 0 && m_size > 0 && m_size + line.size() > m_maxBytes)
            rotateLocked();
        if (m_fd < 0)
            return;
        m_size += writeAll(m_fd, line);
    }

private:
    using Clock = std::chrono::steady_clock;

    std::string pathLocked() const
    {
        const std::string folder = m_folder.empty() ? defaultFolder() : m_folder;
        if (folder.empty())
            return std::string();
        return folder + '/' + m_fileName;
    }

    // One write per line: with O_APPEND the line lands whole even when
    // another process writes to the same file. Returns the bytes written.
    static std::size_t writeAll(int fd, const std::string& line)
    {
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return line.size() - left;
    }

    void openLocked(const std::string& target)
    {
        closeLocked();
        m_fd = openAppend(target);
        m_openPath = target;
        m_checked = Clock::now();
        struct stat st {};
        m_size = (m_fd >= 0 && ::fstat(m_fd, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    void closeLocked()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // True when the path no longer names the open file (another process
    // rotated it). Looked at once a second, not for every line.
    bool movedAway()
    {
        const auto now = Clock::now();
        if (now - m_checked < std::chrono::seconds(1))
            return false;
        m_checked = now;
        return !namesOpenFile();
    }

    bool namesOpenFile() const
    {
        struct stat atPath {};
        struct stat open {};
        return ::stat(m_openPath.c_str(), &atPath) == 0 && ::fstat(m_fd, &open) == 0 &&
               atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
    }

    void rotateLocked()
    {
        ::flock(m_fd, LOCK_EX);
        // Another process may have rotated meanwhile: then only follow it.
        if (namesOpenFile())
            shiftOlderFiles();
        ::flock(m_fd, LOCK_UN);
        openLocked(m_openPath);
    }

    // name -> name.1 -> name.2 ... ; name.<keep> is dropped (keep 0: the
    // full file itself is).
    void shiftOlderFiles() const
    {
        const auto numbered = [this](unsigned n) { return m_openPath + '.' + std::to_string(n); };
        if (m_keep == 0) {
            ::unlink(m_openPath.c_str());
            return;
        }
        ::unlink(numbered(m_keep).c_str());
        for (unsigned n = m_keep; n > 1; --n)
            ::rename(numbered(n - 1).c_str(), numbered(n).c_str());
        ::rename(m_openPath.c_str(), numbered(1).c_str());
    }

    // The same rule as libhxutility's log folder.
    static std::string defaultFolder()
    {
        std::string home = qgetenv("ZENTU_HOME").toStdString();
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        if (!home.empty())
            return home + "/log";
        const std::string data = qgetenv("XDG_DATA_HOME").toStdString();
        if (!data.empty() && data[0] == '/')
            return data + "/zentu/log";
        return userHome() + "/.local/share/zentu/log";
    }

    static std::string userHome()
    {
        const std::string home = qgetenv("HOME").toStdString();
        if (!home.empty())
            return home;
        const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
            return found->pw_dir;
        return "/tmp";
    }

    static void makeFolders(const std::string& filePath)
    {
        for (std::size_t at = filePath.find('/', 1); at != std::string::npos;
             at = filePath.find('/', at + 1))
            ::mkdir(filePath.substr(0, at).c_str(), 0700);
    }

    static int openAppend(const std::string& filePath)
    {
        const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
        int fd = ::open(filePath.c_str(), flags, 0600);
        if (fd < 0 && errno == ENOENT) {
            makeFolders(filePath);
            fd = ::open(filePath.c_str(), flags, 0600);
        }
        return fd;
    }

    std::mutex m_mutex;
    std::string m_fileName = "zentu.log";
    std::string m_folder;
    std::string m_openPath;
    int m_fd = -1;
    bool m_standardError = false;
    std::uint64_t m_size = 0;
    std::uint64_t m_maxBytes = 0;
    unsigned m_keep = 0;
    Clock::time_point m_checked{};
};

FileSink& fileSink()
{
    // Never destroyed: records may still come from static destructors.
    static FileSink* sink = new FileSink;
    return *sink;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
    out += buf;
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One code point, escaped when it could break or disguise a line.
void appendEscaped(std::string& out, char32_t cp)
{
    switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default: break;
    }
    if (cp < 0x20 || cp == 0x7F)
        appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
    else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
        appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    else
        appendUtf8(out, cp);
}

void appendEscapedUtf16(std::string& out, const char16_t* text)
{
    for (const char16_t* p = text; *p; ++p) {
        char32_t cp = *p;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        appendEscaped(out, cp);
    }
}

// 8-bit fields come from the code; they are escaped all the same, byte by
// byte below 0x80 and passed on above (they are UTF-8).
void appendEscapedBytes(std::string& out, const char* text)
{
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80)
            appendEscaped(out, c);
        else
            out += static_cast<char>(c);
    }
}

// ISO 8601 local time with its offset, as every log of the system writes
// it: 2024-05-01T12:34:56.789+02:00.
void appendTimestamp(std::string& out)
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int offset = static_cast<int>(local.tm_gmtoff / 60);
    const int absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms % 1000), offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    out += buf;
}

std::string formatLine(unsigned short level, const char* module, const char* sourceFile,
                       unsigned short line, const char* function, const char16_t* text)
{
    std::string out;
    out.reserve(128);
    appendTimestamp(out);
    out += ' ';
    out += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    out += ' ';
    out += std::to_string(level);
    out += ' ';
    appendEscapedBytes(out, module);
    out += ' ';
    appendEscapedBytes(out, sourceFile);
    out += ':';
    out += std::to_string(line);
    out += ' ';
    appendEscapedBytes(out, function);
    out += ' ';
    appendEscapedUtf16(out, text);
    out += '\n';
    return out;
}

const char* orEmpty(const char* s) { return s ? s : ""; }

} // namespace

bool IsLogLevelEnabled(unsigned short level)
{
    return level >= g_minimumLevel.load(std::memory_order_relaxed);
}

void DoLog2(unsigned short level, const char* module, const char* sourceFile, unsigned short line,
            const char* function, const char16_t* text, const char* moduleFileName)
{
    module = orEmpty(module);
    sourceFile = orEmpty(sourceFile);
    function = orEmpty(function);
    moduleFileName = orEmpty(moduleFileName);
    if (!text)
        text = u"";

    if (const auto handler = currentHandler()) {
        HxLogMessage message;
        message.level = level;
        message.module = module;
        message.sourceFile = sourceFile;
        message.line = line;
        message.function = function;
        message.text = text;
        message.moduleFileName = moduleFileName;
        (*handler)(message);
        return;
    }
    if (!IsLogLevelEnabled(level))
        return;
    fileSink().write(formatLine(level, module, sourceFile, line, function, text));
}

HxLogHandler HxInstallLogHandler(HxLogHandler handler)
{
    std::shared_ptr<const HxLogHandler> next;
    if (handler)
        next = std::make_shared<const HxLogHandler>(std::move(handler));
    std::shared_ptr<const HxLogHandler> previous;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        previous = std::move(g_handler);
        g_handler = std::move(next);
    }
    return previous ? *previous : HxLogHandler();
}

void HxSetMinimumLogLevel(unsigned short level)
{
    g_minimumLevel.store(level, std::memory_order_relaxed);
}

void HxSetLogFileName(const std::string& name)
{
    fileSink().setFileName(name.empty() ? std::string("zentu.log") : name);
}

void HxSetLogFolder(const std::string& folder)
{
    fileSink().setFolder(folder);
}

void HxSetLogToStandardError(bool on)
{
    fileSink().setStandardError(on);
}

void HxSetLogRotation(std::uint64_t maxBytes, unsigned keep)
{
    fileSink().setRotation(maxBytes, keep);
}

bool HxParseLogLevel(const std::string& text, unsigned short* level)
{
    static const struct {
        const char* name;
        unsigned short level;
    } kNames[] = {{"debug", kHxLogDebug}, {"info", kHxLogInfo}, {"warning", kHxLogWarning},
                  {"error", kHxLogError}, {"off", kHxLogOff}};
    for (const auto& entry : kNames) {
        if (text == entry.name) {
            *level = entry.level;
            return true;
        }
    }
    return false;
}

std::string HxLogFilePath()
{
    return fileSink().path();
}
