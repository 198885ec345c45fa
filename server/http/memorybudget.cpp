/*
 * Counts the bytes held against a limit and parks the callbacks of requests that do not fit.
 * Giving bytes back or changing the limit empties the waiting list and runs its callbacks. Being
 * woken reserves nothing, so a callback has to call takeOrWait again.
 */
#include "http/memorybudget.h"

namespace zb::http {

MemoryBudget& MemoryBudget::process()
{
    static MemoryBudget budget;
    return budget;
}

MemoryBudget::MemoryBudget(size_t limit)
    : m_limit(limit)
{
}

void MemoryBudget::setLimit(size_t limit)
{
    // The callbacks are moved out and run after the lock is released: one that calls takeOrWait
    // locks the same non-recursive mutex and would deadlock under it.
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_limit = limit;
        wake.swap(m_waiting);
    }
    for (const auto& w : wake)
        w();
}

size_t MemoryBudget::limit() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_limit;
}

size_t MemoryBudget::held() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

bool MemoryBudget::takeOrWait(size_t bytes, std::function<void()> wake)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_held + bytes <= m_limit || m_held == 0) {
        m_held += bytes;
        return true;
    }
    m_waiting.push_back(std::move(wake));
    return false;
}

void MemoryBudget::give(size_t bytes)
{
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Giving back more than is held stops at 0 instead of wrapping the unsigned count.
        m_held = bytes < m_held ? m_held - bytes : 0;
        // Every waiter tries again; those that still do not fit wait anew.
        wake.swap(m_waiting);
    }
    for (const auto& w : wake)
        w();
}

} // namespace zb::http
