/*
 * Runs a thread that calls the push hub and then sends a ping, so a hub call that blocks also
 * holds back the ping. The thread keeps references to the manager and the server, so both must
 * outlive it or stop() must come first.
 */
#include "serve/watchdogpinger.h"

#include "protocol/pushhub.h"
#include "serve/backendserver.h"
#include "serve/systemdnotify.h"

namespace zb {

WatchdogPinger::WatchdogPinger(SystemdNotify& manager, BackendServer& server)
{
    if (manager.active() && manager.watchdogPeriod().count() > 0)
        m_thread = std::thread(&WatchdogPinger::run, this, std::ref(manager), std::ref(server));
}

WatchdogPinger::~WatchdogPinger()
{
    stop();
}

void WatchdogPinger::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void WatchdogPinger::run(SystemdNotify& manager, BackendServer& server)
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        // Released so that stop() can set the flag during the hub call.
        lock.unlock();
        server.hub().waiting(); // takes the hub's lock: returns only if it is not stuck
        manager.send("WATCHDOG=1");
        lock.lock();
        m_wake.wait_for(lock, manager.watchdogPeriod(), [this] { return m_stopping; });
    }
}

} // namespace zb
