/*
 * Lets request threads sleep until a push may have arrived, using a counter that moves on each
 * local notification and each change the watcher sees in the database. A caller reads generation()
 * before it looks for data and passes that number to waitForChange; a push in between has already
 * moved the counter, so the wait returns at once.
 */
#include "pushhub.h"

#include "db.h"

namespace zb {

PushHub::PushHub(BackendDb& db)
    : m_db(db)
{
}

PushHub::~PushHub()
{
    shutdown();
}

void PushHub::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_watcher.joinable() && !m_stopping)
        m_watcher = std::thread(&PushHub::watch, this);
}

void PushHub::shutdown()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_watcherWake.notify_all();
    // A thread that joins itself would fail, hence the id check.
    if (m_watcher.joinable() && m_watcher.get_id() != std::this_thread::get_id())
        m_watcher.join();
}

bool PushHub::isShuttingDown()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopping;
}

uint64_t PushHub::generation()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_generation;
}

void PushHub::waitForChange(uint64_t seen, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_waiters;
    m_watcherWake.notify_all();
    m_changed.wait_until(lock, deadline, [&] { return m_stopping || m_generation != seen; });
    --m_waiters;
}

void PushHub::notifyPushed()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_generation;
    }
    m_changed.notify_all();
}

void PushHub::sleepFor(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Pushes also signal m_changed, but the predicate lets only a shutdown cut the sleep short.
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping; });
}

void PushHub::watch()
{
    int64_t seen = m_db.pushHighWater();
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        if (m_waiters == 0) {
            m_watcherWake.wait(lock, [&] { return m_stopping || m_waiters > 0; });
            continue;
        }
        // The engine waits for pushes of other processes: SQLite by a look
        // at the database after the interval, PostgreSQL by its notifications.
        lock.unlock();
        // Runs without the lock, so waiters and notifyPushed are not held up by the database.
        const bool moved = m_db.waitForPushes(&seen, kPollIntervalMs);
        lock.lock();
        if (moved) {
            ++m_generation;
            m_changed.notify_all();
        }
    }
}

} // namespace zb
