/*
 * Reads the manager's socket name and watchdog interval once, at construction, and sends each
 * message as one datagram. An unusable name leaves m_fd at -1, which turns send() into a no-op
 * returning false.
 */
#include "serve/systemdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zb {

SystemdNotify::SystemdNotify()
{
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || (socketName[0] != '/' && socketName[0] != '@') ||
        std::strlen(socketName) >= sizeof(sockaddr_un::sun_path))
        return;
    m_address = socketName;
    if (m_address[0] == '@')
        m_address[0] = '\0';
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    // A watchdog meant for another process (WATCHDOG_PID) is not ours.
    const bool ours = !pid || std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid());
    const long long interval = usec ? std::strtoll(usec, nullptr, 10) : 0;
    // An interval of 30000000 microseconds gives a ping every 15 seconds.
    if (ours && interval > 0)
        m_watchdogPeriod = std::chrono::microseconds(interval / 2);
}

SystemdNotify::~SystemdNotify()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SystemdNotify::send(const std::string& message)
{
    if (m_fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The constructor's length check keeps this copy inside sun_path.
    std::memcpy(address.sun_path, m_address.data(), m_address.size());
    // A path counts its terminating NUL, but in an abstract name every counted byte is part of the
    // name, so none is added: "/run/n" counts 7 bytes, "@abc" counts 4.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_address.size() +
                                                    (m_address[0] == '\0' ? 0 : 1));
    return ::sendto(m_fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length) == static_cast<ssize_t>(message.size());
}

} // namespace zb
