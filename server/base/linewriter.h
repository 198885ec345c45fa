#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zb {

// Writes lines to a file on a thread of its own. The threads that log (the
// listeners' event loops among them, a line for every answer) only append to
// a buffer: none waits for the disk, nor for another thread's write. Lines
// queued together go out in one write, in the order they were queued, a
// couple of milliseconds at most after the first of them.
//
// The buffer is bounded: while the disk does not keep up, lines past the
// bound are counted, not kept, and once there is room again a line made by
// the owner's `droppedLine` says how many.
class LineWriter {
public:
    static constexpr size_t kDefaultBound = 8u << 20;

    explicit LineWriter(size_t bound = kDefaultBound);
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Starts the thread writing to `fd` (closed at the end when `owned`).
    void start(int fd, bool owned, std::function<std::string(uint64_t)> droppedLine);
    // Runs `open` with the queue held: when it gives a descriptor, the lines
    // queued before go to the current one (then closed when owned) and every
    // later line to the new one. False, and nothing changed, when it gives -1.
    bool replace(const std::function<int()>& open, bool owned);
    // Writes what is queued, then ends the thread and closes an owned
    // descriptor; lines queued afterwards are dropped.
    void stop();

    // Queues `line` and a newline.
    void write(const std::string& line);
    // Returns once every line queued before the call is written (or the
    // writer has stopped).
    void flush();

    uint64_t droppedLines() const;

private:
    struct Switch {
        int fd = -1;
        bool owned = false;
        size_t at = 0;  // bytes of the pending buffer that still go to the old descriptor
    };

    void run();
    void writeAll(int fd, const char* data, size_t size);
    void closeOwned();

    const size_t m_bound;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::string m_pending;
    bool m_switchWanted = false;
    Switch m_switch;
    uint64_t m_queuedBytes = 0;   // ever queued
    uint64_t m_writtenBytes = 0;  // ever written (or given up on)
    uint64_t m_dropped = 0;       // lines dropped since the last line that said so
    uint64_t m_droppedAll = 0;
    bool m_running = false;
    bool m_stopping = false;
    bool m_writerAwake = true;  // writing, or lingering after a batch
    bool m_flushWanted = false;
    std::function<std::string(uint64_t)> m_droppedLine;
    // The writer thread's own; set before it starts, read after it ends.
    int m_fd = -1;
    bool m_owned = false;
    std::thread m_thread;
};

} // namespace zb
