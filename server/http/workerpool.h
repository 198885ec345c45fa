#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zb::http {

// A fixed set of threads that run handlers, so a slow handler (a database
// write, joining parts) never holds up the event loops that read and write
// every other connection.
class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False once stopping: the caller answers the job itself.
    bool submit(std::function<void()> job);
    // Runs what is queued, then ends the threads.
    void stop();

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

} // namespace zb::http
