#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zb {

class BackendDb;

// Wakes long-polling requests when a push may have arrived. Pushes made in
// this process notify at once; pushes written by another process (an admin
// command, another server on the same database) are noticed through the
// database engine (SQLite: a short poll of the push high-water mark;
// PostgreSQL: LISTEN/NOTIFY), only while some request waits.
class PushHub {
public:
    using Clock = std::chrono::steady_clock;

    explicit PushHub(BackendDb& db);
    ~PushHub();
    PushHub(const PushHub&) = delete;
    PushHub& operator=(const PushHub&) = delete;

    void start();
    // Wakes every waiter for good; later waits return at once.
    void shutdown();
    bool isShuttingDown();

    uint64_t generation();
    // Waits until the generation moves past `seen`, `deadline` passes or the
    // hub shuts down.
    void waitForChange(uint64_t seen, Clock::time_point deadline);
    void notifyPushed();
    // Sleeps `ms` unless the hub shuts down first (stalled requests).
    void sleepFor(int64_t ms);

    static constexpr int kPollIntervalMs = 100;

private:
    void watch();

    BackendDb& m_db;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::condition_variable m_watcherWake;
    uint64_t m_generation = 0;
    int m_waiters = 0;
    bool m_stopping = false;
    std::thread m_watcher;
};

} // namespace zb
