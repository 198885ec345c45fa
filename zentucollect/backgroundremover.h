#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Removes files and folders on a thread of its own, in the order they were
// handed in. Unlinking an archive of hundreds of MiB, or a staging tree of
// thousands of files, takes long enough to stall the main thread; the steps
// around it do not wait for it. The destructor finishes what was handed in
// before it returns, so nothing is left half removed when the component
// stops.
class BackgroundRemover {
public:
    BackgroundRemover() = default;
    ~BackgroundRemover();
    BackgroundRemover(const BackgroundRemover&) = delete;
    BackgroundRemover& operator=(const BackgroundRemover&) = delete;

    // A file is unlinked; a folder is removed with its tree (links inside it
    // are removed, never followed).
    void remove(const QString& path);
    // Blocks until everything handed in so far is removed (tests).
    void waitIdle();

private:
    void _run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<QString> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};
