#pragma once

#include <cstdint>
#include "base/linewriter.h"

#include <mutex>
#include <string>

namespace zb::http {
class Request;
class Response;
} // namespace zb::http

namespace zb {

// One line per request: time, listener, method, target, status, bytes in
// and out, duration. Query values of "sign" are hidden, header values (the
// Authorization token or ticket) never written. Times are ISO 8601 local
// time with the offset; the file is made with mode 0600.
//
// Levels: request lines and notes are "info"; a process-wide minimum level
// (serve --log-level) leaves out what lies below it. Lines are written on
// the log's own thread (see LineWriter), in the order they were logged.
class RequestLog {
public:
    enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Off = 100 };

    static void setMinimumLevel(Level level);
    // "debug", "info", "warning", "error", "off"; false for anything else.
    static bool parseLevel(const std::string& text, Level* level);
    static bool enabled(Level level);

    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // `target` is a file to append to, or "-" for standard error.
    bool open(const std::string& target, std::string* error);
    // Opens the same file name again (after logrotate moved it away); on
    // failure lines keep going to the file open now.
    bool reopen(std::string* error);
    void close();
    // Returns once the lines logged so far are in the file.
    void flush();

    void request(const char* listener, const http::Request& req, const http::Response& res);
    void note(const std::string& text, Level level = Level::Info);

    // The request target with hidden secrets, fit for a log line.
    static std::string safeTarget(const std::string& target);

private:
    void writeLine(const std::string& line);

    std::mutex m_lock;  // open, reopen and close
    bool m_ownsFile = false;
    std::string m_target;
    LineWriter m_writer;
};

} // namespace zb
