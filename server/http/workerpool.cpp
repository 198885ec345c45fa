#include "http/workerpool.h"

#include <cerrno>

namespace zb::http {

WorkerPool::WorkerPool(int threads)
{
    sem_init(&m_ready, 0, 0);
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back(&WorkerPool::run, this);
}

WorkerPool::~WorkerPool()
{
    stop();
    sem_destroy(&m_ready);
}

bool WorkerPool::submit(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return false;
        m_jobs.push_back(std::move(job));
    }
    sem_post(&m_ready);
    return true;
}

void WorkerPool::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    // A thread ends at a post that finds nothing queued; each job queued
    // before the stop has its own post, so all of them run first.
    for (size_t i = 0; i < m_threads.size(); ++i)
        sem_post(&m_ready);
    for (auto& t : m_threads) {
        if (t.joinable())
            t.join();
    }
    m_threads.clear();
}

void WorkerPool::wait()
{
    while (sem_wait(&m_ready) != 0 && errno == EINTR) {
    }
}

void WorkerPool::run()
{
    for (;;) {
        wait();
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_jobs.empty()) {
                if (m_stopping)
                    return;
                continue;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace zb::http
