/*
 * Formats request lines and notes and appends them to a file or standard error. Both kinds are
 * built completely before writeLine takes the lock, so lines from several threads do not mix. Text
 * from clients passes escapeForLog with a length cap, after the query values of secret keys have
 * been replaced.
 */
#include "requestlog.h"

#include "textutil.h"

#include "http/httprequest.h"
#include "http/httpresponse.h"

#include <chrono>
#include <ctime>

namespace zb {

namespace {

std::string timestamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return text;
}

bool isSecretKey(const std::string& key)
{
    return key == "sign" || key == "token" || key == "ticket";
}

} // namespace

RequestLog::~RequestLog()
{
    close();
}

bool RequestLog::open(const std::string& target, std::string* error)
{
    // close takes m_lock itself, so it must come before the guard. If the open then fails, no file
    // is set and later lines are dropped.
    close();
    std::lock_guard<std::mutex> guard(m_lock);
    if (target == "-") {
        m_file = stderr;
        m_ownsFile = false;
        return true;
    }
    // "a" appends to what is there; "e" keeps the descriptor from programs this process executes.
    m_file = std::fopen(target.c_str(), "ae");
    if (!m_file) {
        *error = "cannot open the log file " + target;
        return false;
    }
    m_ownsFile = true;
    return true;
}

void RequestLog::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Standard error is borrowed and stays open.
    if (m_file && m_ownsFile)
        std::fclose(m_file);
    m_file = nullptr;
    m_ownsFile = false;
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
        const std::string key = eq == std::string::npos ? item : item.substr(0, eq);
        if (!first)
            out += "&";
        first = false;
        // "/x?token=abc&n=1" becomes "/x?token=<hidden>&n=1"; a key without "=" has no value to
        // hide and is kept.
        out += (isSecretKey(key) && eq != std::string::npos) ? key + "=<hidden>" : item;
    }
    return escapeForLog(out, 600);
}

void RequestLog::request(const char* listener, const http::Request& req, const http::Response& res)
{
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - req.startedAt)
            .count();
    // The header comes first because body.size() counts only what is held in memory.
    std::string in = req.get_header_value("Content-Length");
    if (in.empty())
        in = std::to_string(req.body.size());
    std::string out = res.get_header_value("Content-Length");
    if (out.empty())
        out = std::to_string(res.body.size());
    writeLine(timestamp() + " " + listener + " " + escapeForLog(req.method, 16) + " " +
              safeTarget(req.target) + " " + std::to_string(res.status) + " in=" + escapeForLog(in, 20) +
              " out=" + escapeForLog(out, 20) + " " + std::to_string(ms) + "ms");
}

void RequestLog::note(const std::string& text)
{
    writeLine(timestamp() + " " + escapeForLog(text, 600));
}

void RequestLog::writeLine(const std::string& line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file)
        return;
    std::fputs(line.c_str(), m_file);
    std::fputc('\n', m_file);
    // Flushing each line hands it to the system at once, so it survives a crash of the process.
    std::fflush(m_file);
}

} // namespace zb
