#pragma once

#include <semaphore.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zb::http {

// A fixed set of threads that run handlers, so a slow handler (a database
// write, joining parts) never holds up the event loops that read and write
// every other connection.
//
// A job is handed over under a short lock and a worker is woken through a
// semaphore: posting one is an atomic step (and a wake-up only when a worker
// sleeps). A condition variable's signal takes that variable's own internal
// lock, and an event loop that found it held by a preempted thread stopped
// reading and writing all of its connections until that thread ran again:
// tens of milliseconds on a busy machine, in the middle of a wave of polls.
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
    void wait();

    std::mutex m_lock;
    // One post per queued job, and one per thread at the stop.
    sem_t m_ready;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

} // namespace zb::http
