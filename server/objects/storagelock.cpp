/*
 * Guards a data folder with flock() on a file that stays on disk between uses. Both acquire calls
 * go through take(), which holds the lock by keeping the descriptor in m_fd open; release() or the
 * destructor closes it.
 */
#include "objects/storagelock.h"

#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb {

std::string StorageLock::pathIn(const std::string& dataDir)
{
    return joinPath(dataDir, "storage.lock");
}

StorageLock::~StorageLock()
{
    release();
}

bool StorageLock::acquire(const std::string& lockPath, Mode mode, std::string* error)
{
    bool busy = false;
    return take(lockPath, mode == Mode::Shared ? LOCK_SH : LOCK_EX, &busy, error);
}

bool StorageLock::tryAcquire(const std::string& lockPath, Mode mode, bool* busy, std::string* error)
{
    return take(lockPath, (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB, busy, error);
}

bool StorageLock::take(const std::string& lockPath, int operation, bool* busy, std::string* error)
{
    // One object holds at most one lock, so a repeated acquire gives up the earlier one first,
    // even if the new attempt then fails.
    release();
    *busy = false;
    m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    int result = 0;
    // A signal can interrupt a blocking wait, which is not a failure, so the wait starts again.
    do {
        result = ::flock(m_fd, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        *busy = errno == EWOULDBLOCK;
        *error = "cannot lock " + lockPath + ": " + std::strerror(errno);
        release();
        return false;
    }
    return true;
}

void StorageLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace zb
