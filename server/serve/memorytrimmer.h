#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace zb {

// Gives memory back to the system after a crowd of connections is gone.
// Each connection's buffers are freed when it closes, but the allocator
// keeps freed pages of its heaps for reuse, so without this the RSS stays at
// the crowd's peak for good. Once a second it reads how many connections are
// held (`inUse`); when that fell by `drop` or more since the last peak, it
// trims the heaps (malloc_trim).
class MemoryTrimmer {
public:
    using Count = std::function<size_t()>;

    MemoryTrimmer(Count inUse, size_t drop);
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    void stop();
    // One look now (the thread's step); true when it trimmed.
    bool look();

private:
    void run();

    Count m_inUse;
    const size_t m_drop;
    size_t m_peak = 0;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace zb
