#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zb::http {

// Notices when the client of a waiting (suspended) connection has gone:
// the library does not watch suspended sockets, so a long poll whose client
// hung up would hold its place until its wait ended. One epoll set of its
// own, asking only for hang-ups, so data a client sends ahead changes nothing.
class HangupWatch {
public:
    HangupWatch();
    ~HangupWatch();
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

    bool start();
    void stop();

    // Runs `gone` once, on the watch's thread, when `fd`'s peer hangs up;
    // 0 when it cannot be watched.
    uint64_t add(int fd, std::function<void()> gone);
    // After this returns, `gone` of `id` will not run (unless running now).
    void remove(uint64_t id);

private:
    void run();

    int m_epoll = -1;
    std::mutex m_lock;
    std::unordered_map<uint64_t, std::pair<int, std::function<void()>>> m_watched;
    uint64_t m_nextId = 1;
    std::thread m_thread;
    bool m_stopping = false;
};

} // namespace zb::http
