#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace zb::http {

// The request bytes that every listener of the process holds in memory at
// once (bodies read before their handler runs). A request takes its whole
// share before it reads a byte of its body, so a request holding bytes can
// always finish; past the limit a request's reads wait, costing nothing,
// until others give theirs back.
class MemoryBudget {
public:
    static constexpr size_t kDefaultLimit = 64 * 1024 * 1024;

    // The one budget of the process, shared by all listeners.
    static MemoryBudget& process();

    explicit MemoryBudget(size_t limit = kDefaultLimit);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    void setLimit(size_t limit);
    size_t limit() const;
    size_t held() const;

    // Takes `bytes` when they fit, else keeps `wake` to be run (once, on
    // the thread that gives bytes back) when there may be room, and says
    // false. One request larger than the whole limit is let through when
    // nothing else is held, so it does not wait for ever.
    bool takeOrWait(size_t bytes, std::function<void()> wake);
    void give(size_t bytes);

private:
    mutable std::mutex m_lock;
    size_t m_limit;
    size_t m_held = 0;
    std::vector<std::function<void()>> m_waiting;
};

} // namespace zb::http
