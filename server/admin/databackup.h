#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

class BackupManifest;

// How a backup or a restore ended: Refused is a mistake in the command (a
// backup into the folder it copies), Failed anything found on the way (a
// used target, a damaged backup, an I/O error).
enum class BackupOutcome { Done, Refused, Failed };

// A backup of an embedded install (the data folder's SQLite file and
// objects) taken while servers serve it. Under the data folder's
// StorageLock (removals wait, uploads go on) the database is copied as of
// one moment and every file that copy names is pinned by a hard link in a
// staging folder; the copying of the pinned files happens after the lock is
// let go. Objects appear in the data folder only whole (renamed into place)
// and before the database names them, so each object of the copy is whole.
class DataBackup {
public:
    struct Summary {
        int64_t databaseBytes = 0;
        int64_t objects = 0;
        int64_t objectBytes = 0;
        int64_t parts = 0;
        int64_t uploads = 0;
        std::vector<std::string> notes; // what was left out, and why
    };

    BackupOutcome run(const std::string& dataDir, const std::string& outDir, Summary* summary, std::string* error);

private:
    bool prepareTarget(const std::string& outDir, std::string* error);
    bool pinFiles(const std::string& dataDir, const std::string& staging, const std::string& database,
                  Summary* summary, std::string* error);
    bool copyInto(const std::string& from, const std::string& outDir, const std::string& path, std::string* error);
    void discardTarget(const std::string& outDir);

    std::vector<std::string> m_pinned; // relative paths under the staging folder
    std::vector<std::string> m_written; // relative paths under the target
    bool m_madeTarget = false;
    BackupManifest* m_manifest = nullptr;
};

} // namespace zb
