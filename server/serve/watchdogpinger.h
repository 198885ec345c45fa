#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zb {

class BackendServer;
class SystemdNotify;

// Tells the service manager the process still works, at half its watchdog
// interval, as long as the push hub answers: a process stuck on its locks
// stops pinging and the manager restarts it. Does nothing without a
// watchdog.
class WatchdogPinger {
public:
    WatchdogPinger(SystemdNotify& manager, BackendServer& server);
    ~WatchdogPinger();
    WatchdogPinger(const WatchdogPinger&) = delete;
    WatchdogPinger& operator=(const WatchdogPinger&) = delete;

    void stop();

private:
    void run(SystemdNotify& manager, BackendServer& server);

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace zb
