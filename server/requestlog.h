#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace zb::http {
class Request;
class Response;
} // namespace zb::http

namespace zb {

// One line per request: time, listener, method, target, status, bytes in
// and out, duration. Query values of "sign" are hidden, header values (the
// Authorization token or ticket) never written.
class RequestLog {
public:
    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // `target` is a file to append to, or "-" for standard error.
    bool open(const std::string& target, std::string* error);
    void close();

    void request(const char* listener, const http::Request& req, const http::Response& res);
    void note(const std::string& text);

    // The request target with hidden secrets, fit for a log line.
    static std::string safeTarget(const std::string& target);

private:
    void writeLine(const std::string& line);

    std::mutex m_lock;
    FILE* m_file = nullptr;
    bool m_ownsFile = false;
};

} // namespace zb
