#pragma once

#include <string>

namespace zb {

// One lock file per data folder that every process taking stored files away
// (an object replaced or deleted, an upload's parts dropped) holds shared
// around the removal, and a backup holds exclusive while it takes its copy of
// the database and pins the files that copy names. The database row always
// goes before the file, so a file the backup's database still names cannot
// disappear before the backup has pinned it.
class StorageLock {
public:
    enum class Mode { Shared, Exclusive };

    static std::string pathIn(const std::string& dataDir);

    StorageLock() = default;
    ~StorageLock();
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

    // Waits for the lock. False (with errno's text) when the file cannot be
    // opened; removals go on without it then, as before there was a backup.
    bool acquire(const std::string& lockPath, Mode mode, std::string* error);
    // Takes the lock only when it is free at once; *busy tells that case apart.
    bool tryAcquire(const std::string& lockPath, Mode mode, bool* busy, std::string* error);
    void release();

private:
    bool take(const std::string& lockPath, int operation, bool* busy, std::string* error);

    int m_fd = -1;
};

} // namespace zb
