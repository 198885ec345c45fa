#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zb::http {

// Header names compare without regard to case.
struct Caseless {
    bool operator()(const std::string& a, const std::string& b) const;
};

using Headers = std::multimap<std::string, std::string, Caseless>;
using Params = std::multimap<std::string, std::string>;

// One request as the handlers see it: decoded path, raw target, query
// parameters (percent-decoded, '+' as space), headers and the body (of routes that take it whole; streaming routes get
// theirs piece by piece).
class Request {
public:
    std::string method;
    std::string target; // path and query as sent
    std::string path;   // decoded path
    std::string version;
    Params params;
    Headers headers;
    std::string body;
    std::string remote_addr;
    int remote_port = 0;
    std::string local_addr;
    int local_port = 0;
    int socket_fd = -1; // the connection's socket, owned by the listener
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

    bool has_param(const std::string& key) const;
    std::string get_param_value(const std::string& key, size_t index = 0) const;
    bool has_header(const std::string& key) const;
    std::string get_header_value(const std::string& key, size_t index = 0) const;

    // Fills target, path and params from the target as sent.
    void setTarget(const std::string& rawTarget);

    static std::string decode(const std::string& text, bool plusIsSpace);
    // The '&'-separated items of a query as sent, empty ones included.
    static std::vector<std::string> queryItems(const std::string& query);
    // The query of a target as sent (after '?'), empty when none.
    static std::string queryOf(const std::string& target);
};

} // namespace zb::http
