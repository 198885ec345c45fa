#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "http/listeneroptions.h"

namespace zb::http {

struct ConnectionSlot;

// Steady milliseconds, the clock of the phases.
int64_t steadyMillis();

// One thread per listener that looks at every connection each interval
// and ends those past a deadline: shutdown() of the socket, which the
// event loop then finds closed and cleans up as any closed connection.
class DeadlineSweeper {
public:
    using Note = std::function<void(const std::string&)>;

    DeadlineSweeper(Deadlines deadlines, Note note);
    ~DeadlineSweeper();
    DeadlineSweeper(const DeadlineSweeper&) = delete;
    DeadlineSweeper& operator=(const DeadlineSweeper&) = delete;

    void add(ConnectionSlot* slot);
    // After this returns the sweeper no longer touches the slot or its socket.
    void remove(ConnectionSlot* slot);
    void start();
    void stop();

    // One look at every connection at `nowMs` (the thread's step; tests call it).
    void sweep(int64_t nowMs);
    size_t closedCount() const { return m_closed.load(); }

private:
    // The reason a connection must end now, or empty.
    std::string verdict(ConnectionSlot& slot, int64_t nowMs) const;
    void run();

    // The connections in buckets, each under its own lock: a look at all
    // of them holds one bucket at a time, so an event loop adding or
    // removing a connection waits for at most one bucket's share of the look.
    struct Bucket {
        std::mutex lock;
        std::unordered_set<ConnectionSlot*> slots;
    };
    static constexpr size_t kBuckets = 64;
    Bucket& bucketOf(ConnectionSlot* slot);

    const Deadlines m_deadlines;
    Note m_note;
    std::mutex m_lock; // the thread's start and stop
    std::condition_variable m_wake;
    std::array<Bucket, kBuckets> m_buckets;
    std::thread m_thread;
    bool m_stopping = false;
    std::atomic<size_t> m_closed{0};
};

} // namespace zb::http
