/*
 * Turns a bind address and port into a listening TCP descriptor, and formats host and port for
 * messages. The address is resolved, the first result is bound, and the port is then read back
 * from the socket, because with port 0 the kernel picks it. On failure the caller gets -1 and a
 * text with the place and the reason.
 */
#include "http/listensocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb::http {

namespace {

int boundPortOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

} // namespace

std::string hostAndPort(const std::string& host, int port)
{
    // "::1" and 80 give "[::1]:80"; "[::1]" already has its brackets and is left as it is.
    const bool bracket = host.find(':') != std::string::npos && (host.empty() || host.front() != '[');
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int openListenSocket(const std::string& bind, int port, int* boundPort, std::string* error)
{
    const std::string where = hostAndPort(bind, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // getaddrinfo wants an IPv6 literal without brackets, so "[::1]" becomes "::1". An empty host
    // is passed as null, which together with AI_PASSIVE means the wildcard address.
    const std::string host = bind.size() > 2 && bind.front() == '[' && bind.back() == ']'
                                 ? bind.substr(1, bind.size() - 2)
                                 : bind;
    const int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                                       &found);
    if (resolved != 0) {
        *error = "cannot listen on " + where + ": " + gai_strerror(resolved);
        return -1;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // errno is copied right after the failing call, since the freeaddrinfo and close below may
    // change it before the message is built.
    int problem = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // Lets a restarted server bind over connections in TIME_WAIT; on
        // Linux it never lets two listeners share a port.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0)
            problem = errno;
    }
    ::freeaddrinfo(found);
    if (problem != 0) {
        if (fd >= 0)
            ::close(fd);
        *error = "cannot listen on " + where + ": " + std::strerror(problem);
        return -1;
    }
    *boundPort = boundPortOf(fd);
    return fd;
}

} // namespace zb::http
