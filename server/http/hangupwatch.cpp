#include "http/hangupwatch.h"

#include <sys/epoll.h>
#include <unistd.h>

namespace zb::http {

HangupWatch::HangupWatch() = default;

HangupWatch::~HangupWatch()
{
    stop();
}

bool HangupWatch::start()
{
    if (m_epoll >= 0)
        return true;
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        return false;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void HangupWatch::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_watched.clear();
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_epoll >= 0)
        ::close(m_epoll);
    m_epoll = -1;
}

uint64_t HangupWatch::add(int fd, std::function<void()> gone)
{
    if (fd < 0 || m_epoll < 0)
        return 0;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return 0;
        id = m_nextId++;
        m_watched.emplace(id, std::make_pair(fd, std::move(gone)));
    }
    // Outside the lock: many polls come and go at once, and the kernel
    // keeps its own order of the calls for one descriptor. Registered
    // first, so an event that comes at once finds its entry.
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watched.erase(id);
        return 0;
    }
    return id;
}

void HangupWatch::remove(uint64_t id)
{
    if (id == 0)
        return;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_watched.find(id);
        if (it == m_watched.end())
            return;
        fd = it->second.first;
        m_watched.erase(it);
    }
    // Before the listener may close the descriptor (and a new connection
    // get its number): the caller still holds the connection.
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatch::run()
{
    epoll_event events[64];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
        }
        const int n = ::epoll_wait(m_epoll, events, 64, 200);
        for (int i = 0; i < n; ++i) {
            std::function<void()> gone;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                const auto it = m_watched.find(events[i].data.u64);
                if (it == m_watched.end())
                    continue;
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
                gone = std::move(it->second.second);
                m_watched.erase(it);
            }
            if (gone)
                gone();
        }
    }
}

} // namespace zb::http
