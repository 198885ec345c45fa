/*
 * Builds one escaped, time-stamped line per request or note and hands it to a LineWriter. open()
 * starts that writer on standard error or a file, reopen() swaps the file under it and close()
 * stops it; these three share m_lock. The minimum level is a single atomic for the whole process,
 * checked before a line is built. Request targets pass through safeTarget(), which masks secret
 * query values before escaping.
 */
#include "protocol/requestlog.h"

#include "base/textutil.h"
#include "base/timetext.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"

#include <atomic>
#include <cctype>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zb {

namespace {

std::atomic<int> g_minimumLevel{static_cast<int>(RequestLog::Level::Info)};

// Compared as the server reads the name (decoded, '+' as a space), in any
// case: a name escaped as it is sent ("%73ign") is the same parameter.
bool isSecretKey(const std::string& rawKey)
{
    std::string key = http::Request::decode(rawKey, true);
    // tolower() is undefined for negative values, so bytes above 127 must go through unsigned
    // char.
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key == "sign" || key == "token" || key == "ticket" || key == "access_token" || key == "authorization";
}

} // namespace

RequestLog::~RequestLog()
{
    close();
}

namespace {

// The log names clients' addresses and requests: the owner's alone.
int openLogFile(const std::string& target)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open() counts only when the file is created; this narrows a file that
    // already existed.
    if (fd >= 0)
        ::fchmod(fd, 0600);
    return fd;
}

std::string droppedLinesNote(uint64_t count)
{
    return isoLocalNow() + " " + std::to_string(count) + " log lines were dropped: the log file did not keep up";
}

} // namespace

bool RequestLog::open(const std::string& target, std::string* error)
{
    // Must come before the guard: close() takes the same mutex, which is not recursive.
    close();
    std::lock_guard<std::mutex> guard(m_lock);
    m_target = target;
    if (target == "-") {
        m_ownsFile = false;
        m_writer.start(STDERR_FILENO, false, &droppedLinesNote);
        return true;
    }
    const int fd = openLogFile(target);
    // close() has already cleared m_ownsFile, so after this failure reopen() does nothing and
    // returns true.
    if (fd < 0) {
        *error = "cannot open the log file " + target;
        return false;
    }
    m_ownsFile = true;
    m_writer.start(fd, true, &droppedLinesNote);
    return true;
}

bool RequestLog::reopen(std::string* error)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_ownsFile)
        return true; // standard error, or never opened
    // Lines keep going to the old file until the new one is open.
    const std::string target = m_target;
    // The lambda refers to a local string, so it must not be called after replace() returns.
    if (!m_writer.replace([&target] { return openLogFile(target); }, true)) {
        *error = "cannot open the log file " + m_target + " again";
        return false;
    }
    return true;
}

void RequestLog::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_writer.stop();
    m_ownsFile = false;
}

void RequestLog::flush()
{
    // Does not take m_lock, so a long wait here does not hold up reopen() or close() on that
    // mutex.
    m_writer.flush();
}

std::string RequestLog::safeTarget(const std::string& target)
{
    const auto question = target.find('?');
    if (question == std::string::npos)
        return escapeForLog(target, 300);
    std::string out = target.substr(0, question + 1);
    bool first = true;
    for (const std::string& item : http::Request::queryItems(target.substr(question + 1))) {
        const auto eq = item.find('=');
        // Only the first '=' splits, so "sign=a=b" has the key "sign" and becomes "sign=<hidden>";
        // a bare "sign" has no value and stays.
        const std::string key = eq == std::string::npos ? item : item.substr(0, eq);
        if (!first)
            out += "&";
        first = false;
        if (isSecretKey(key))
            out += eq != std::string::npos ? key + "=<hidden>" : key;
        else
            out += item;
    }
    // Escaping comes last so that isSecretKey() sees the names as they were sent.
    return escapeForLog(out, 600);
}

void RequestLog::setMinimumLevel(Level level)
{
    g_minimumLevel.store(static_cast<int>(level));
}

bool RequestLog::parseLevel(const std::string& text, Level* level)
{
    static const std::pair<const char*, Level> kNames[] = {{"debug", Level::Debug},
                                                          {"info", Level::Info},
                                                          {"warning", Level::Warning},
                                                          {"error", Level::Error},
                                                          {"off", Level::Off}};
    // The match is exact, so "Info" is refused, and *level is left untouched on failure.
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            *level = value;
            return true;
        }
    }
    return false;
}

bool RequestLog::enabled(Level level)
{
    // With Warning (2) as the minimum, Info (1) is left out; Off (100) lies above Error (3) and so
    // silences errors too.
    return static_cast<int>(level) >= g_minimumLevel.load();
}

void RequestLog::request(const char* listener, const http::Request& req, const http::Response& res)
{
    // Failed requests count as Info too, so a minimum of Warning hides even a 500.
    if (!enabled(Level::Info))
        return;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - req.startedAt)
            .count();
    // This is the length the client declared, not a count of bytes received; being client text, it
    // is escaped below.
    std::string in = req.get_header_value("Content-Length");
    if (in.empty())
        in = std::to_string(req.body.size());
    std::string out = res.get_header_value("Content-Length");
    if (out.empty())
        out = std::to_string(res.body.size());
    writeLine(isoLocalNow() + " " + listener + " " + escapeForLog(req.method, 16) + " " +
              safeTarget(req.target) + " " + std::to_string(res.status) + " in=" + escapeForLog(in, 20) +
              " out=" + escapeForLog(out, 20) + " " + std::to_string(ms) + "ms" +
              (res.status >= 400 && !res.cause.empty() ? " cause=" + escapeForLog(res.cause, 300) : std::string()));
}

void RequestLog::note(const std::string& text, Level level)
{
    if (!enabled(level))
        return;
    writeLine(isoLocalNow() + " " + escapeForLog(text, 600));
}

void RequestLog::writeLine(const std::string& line)
{
    // m_lock is not taken, so the writer itself has to cope with lines arriving during a reopen().
    m_writer.write(line);
}

} // namespace zb
