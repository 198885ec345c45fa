#include "backgroundremover.h"

#include <QFile>

#include "platform/platform.h"
#include "utils/fileutil.h"

BackgroundRemover::~BackgroundRemover()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void BackgroundRemover::remove(const QString& path)
{
    if (path.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(path);
        // Started on first use: most runs of the component never remove.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { _run(); });
    }
    m_wake.notify_one();
}

void BackgroundRemover::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void BackgroundRemover::_run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) {
            if (m_stopping)
                return;
            continue;
        }
        const QString path = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        const std::string native = QFile::encodeName(path).toStdString();
        if (platform::isOwnFolder(native)) // lstat: a link is unlinked, never followed
            FileUtil::RemoveDir(path);
        else
            platform::removeFile(native);
        lock.lock();
        m_busy = false;
        if (m_queue.empty())
            m_idle.notify_all();
    }
}
