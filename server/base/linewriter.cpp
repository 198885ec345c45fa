#include "base/linewriter.h"

#include <cerrno>
#include <chrono>

#include <unistd.h>

namespace zb {

namespace {

// How long lines may wait in a burst before they are written.
constexpr std::chrono::milliseconds kLinger{2};

} // namespace

LineWriter::LineWriter(size_t bound)
    : m_bound(bound)
{
}

LineWriter::~LineWriter()
{
    stop();
}

void LineWriter::start(int fd, bool owned, std::function<std::string(uint64_t)> droppedLine)
{
    stop();
    std::lock_guard<std::mutex> guard(m_lock);
    m_fd = fd;
    m_owned = owned;
    m_droppedLine = std::move(droppedLine);
    m_stopping = false;
    m_writerAwake = true;
    m_flushWanted = false;
    m_running = true;
    m_thread = std::thread([this] { run(); });
}

bool LineWriter::replace(const std::function<int()>& open, bool owned)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // One switch at a time: the lines between two go to the first one's file.
    m_written.wait(guard, [&] { return !m_switchWanted || !m_running; });
    if (!m_running || m_stopping)
        return false;
    const int fd = open();
    if (fd < 0)
        return false;
    m_switch = Switch{fd, owned, m_pending.size()};
    m_switchWanted = true;
    m_wake.notify_one();
    return true;
}

void LineWriter::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running)
            return;
        m_stopping = true;
        m_wake.notify_one();
    }
    m_thread.join();
    closeOwned();
    std::lock_guard<std::mutex> guard(m_lock);
    m_running = false;
    m_written.notify_all();
}

void LineWriter::write(const std::string& line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running || m_stopping)
        return;
    if (m_pending.size() + line.size() + 1 > m_bound) {
        ++m_dropped;
        ++m_droppedAll;
        return;
    }
    m_pending += line;
    m_pending += '\n';
    m_queuedBytes += line.size() + 1;
    // Only a writer asleep for good is woken: one that lingers after a batch
    // takes what came meanwhile when it looks again (no wake per line).
    if (!m_writerAwake) {
        m_writerAwake = true;
        m_wake.notify_one();
    }
}

void LineWriter::flush()
{
    std::unique_lock<std::mutex> guard(m_lock);
    const uint64_t wanted = m_queuedBytes;
    if (m_writtenBytes < wanted) {
        m_flushWanted = true;
        m_wake.notify_one();
    }
    m_written.wait(guard, [&] { return m_writtenBytes >= wanted || !m_running; });
}

uint64_t LineWriter::droppedLines() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_droppedAll;
}

void LineWriter::run()
{
    std::string batch;
    std::unique_lock<std::mutex> guard(m_lock);
    const auto urgent = [&] { return m_flushWanted || m_switchWanted || m_stopping; };
    for (;;) {
        // Lines of a burst (a wave of answers) come close together: after a
        // batch the writer lingers a moment and takes them all at once.
        m_wake.wait_for(guard, kLinger, urgent);
        if (m_pending.empty() && !urgent()) {
            m_writerAwake = false;
            m_wake.wait(guard, [&] { return !m_pending.empty() || urgent(); });
        }
        m_writerAwake = true;
        m_flushWanted = false;
        if (m_pending.empty() && !m_switchWanted) {
            if (m_stopping)
                break; // all is written
            continue;
        }
        batch.clear();
        batch.swap(m_pending);
        const bool switching = m_switchWanted;
        const Switch next = m_switch;
        m_switchWanted = false;
        guard.unlock();

        size_t first = 0;
        if (switching) {
            first = next.at;
            writeAll(m_fd, batch.data(), first);
            closeOwned();
            m_fd = next.fd;
            m_owned = next.owned;
        }
        writeAll(m_fd, batch.data() + first, batch.size() - first);

        guard.lock();
        m_writtenBytes += batch.size();
        m_written.notify_all();
        if (m_dropped > 0 && m_droppedLine) {
            const std::string said = m_droppedLine(m_dropped) + '\n';
            m_dropped = 0;
            m_pending.insert(0, said);
            m_queuedBytes += said.size();
            if (m_switchWanted)
                m_switch.at += said.size();
        }
    }
}

void LineWriter::writeAll(int fd, const char* data, size_t size)
{
    // A file that takes no more (a full disk) loses this batch, not the
    // process's time: the next batch tries again.
    while (size > 0 && fd >= 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
}

void LineWriter::closeOwned()
{
    if (m_owned && m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_owned = false;
}

} // namespace zb
