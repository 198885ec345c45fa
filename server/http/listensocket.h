#pragma once

#include <string>

namespace zb::http {

// A listening TCP socket on `bind`:`port` (0: any free port), non-blocking,
// close-on-exec, never shared with another process (SO_REUSEADDR only, no
// SO_REUSEPORT): a busy port is an error naming the reason. -1 on failure.
int openListenSocket(const std::string& bind, int port, int* boundPort, std::string* error);

// "host:port" with an IPv6 literal in brackets.
std::string hostAndPort(const std::string& host, int port);

} // namespace zb::http
