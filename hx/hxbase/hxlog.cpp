#include "hx/hxlog.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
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
// the path changes (another ZENTU_HOME, another name or folder).
class FileSink {
public:
    ~FileSink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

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

    std::string path()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return pathLocked();
    }

    void write(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string target = pathLocked();
        if (target.empty())
            return;
        if (m_fd < 0 || target != m_openPath) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = openAppend(target);
            m_openPath = target;
        }
        if (m_fd < 0)
            return;
        // One write per line: with O_APPEND the line lands whole even when
        // another process writes to the same file.
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    std::string pathLocked() const
    {
        const std::string folder = m_folder.empty() ? defaultFolder() : m_folder;
        if (folder.empty())
            return std::string();
        return folder + '/' + m_fileName;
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

void appendTimestamp(std::string& out)
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms % 1000));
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

std::string HxLogFilePath()
{
    return fileSink().path();
}
