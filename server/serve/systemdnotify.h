#pragma once

#include <chrono>
#include <string>

namespace zb {

// The service manager's notification socket (systemd Type=notify): the
// datagram protocol of sd_notify(3), spoken directly on the socket named by
// NOTIFY_SOCKET ("@..." for the abstract namespace). Without NOTIFY_SOCKET
// every call does nothing, so serve behaves the same outside systemd.
class SystemdNotify {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of the environment.
    SystemdNotify();
    ~SystemdNotify();
    SystemdNotify(const SystemdNotify&) = delete;
    SystemdNotify& operator=(const SystemdNotify&) = delete;

    bool active() const { return m_fd >= 0; }
    // Sends one message ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...").
    bool send(const std::string& message);
    // How often to send WATCHDOG=1: half the manager's interval; zero when
    // the manager wants no watchdog pings from this process.
    std::chrono::microseconds watchdogPeriod() const { return m_watchdogPeriod; }

private:
    int m_fd = -1;
    std::string m_address; // sockaddr_un's path; a leading '\0' for abstract
    std::chrono::microseconds m_watchdogPeriod{0};
};

} // namespace zb
