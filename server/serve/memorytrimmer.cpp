/*
 * The constructor starts a thread that calls look() about once a second until stop() sets the flag
 * and joins it.
 */
#include "serve/memorytrimmer.h"

#include <malloc.h>

#include <chrono>

namespace zb {

MemoryTrimmer::MemoryTrimmer(Count inUse, size_t drop)
    : m_inUse(std::move(inUse))
    , m_drop(drop)
{
    m_thread = std::thread(&MemoryTrimmer::run, this);
}

MemoryTrimmer::~MemoryTrimmer()
{
    stop();
}

void MemoryTrimmer::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool MemoryTrimmer::look()
{
    const size_t now = m_inUse();
    if (now > m_peak)
        m_peak = now;
    // The peak is at least now here, so the unsigned difference cannot wrap. With a drop of 100
    // and a peak of 500, a count of 400 trims and becomes the new peak.
    if (m_peak - now < m_drop)
        return false;
    malloc_trim(0);
    m_peak = now;
    return true;
}

void MemoryTrimmer::run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; });
        if (m_stopping)
            break;
        lock.unlock();
        look();
        lock.lock();
    }
}

} // namespace zb
