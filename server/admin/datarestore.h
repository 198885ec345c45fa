#pragma once

#include "admin/databackup.h"

#include <cstdint>
#include <string>

namespace zb {

// Makes a new data folder from a backup: only into a folder that is new or
// empty; every file the manifest lists is copied and checked against its
// size and SHA-256 as it is copied, and the database must pass SQLite's check
// and name no object the backup lacks. On any failure the folder is left as
// it was found.
class DataRestore {
public:
    struct Summary {
        int64_t files = 0;
        int64_t bytes = 0;
        int64_t objects = 0;
    };

    BackupOutcome run(const std::string& fromDir, const std::string& dataDir, Summary* summary, std::string* error);

private:
    bool copyChecked(const std::string& fromDir, const std::string& dataDir, const std::string& path, int64_t size,
                     const std::string& sha256, std::string* error);
    void discard(const std::string& dataDir);

    bool m_madeTarget = false;
};

} // namespace zb
