#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

// What a snapshot of the back end's SQLite file (sqlitebackup) names in the
// object store, and SQLite's own check of it. Opened read-write (a WAL
// file needs its index), never written.
class SqliteSnapshot {
public:
    struct Part {
        std::string uploadId;
        int64_t number = 0;
        int64_t size = 0;
    };

    // SQLite's own quick check of a copy; false with what it found.
    static bool check(const std::string& path, std::string* error);

    // The stored objects' keys that the copy at `path` names.
    static bool objectKeys(const std::string& path, std::vector<std::string>* keys, std::string* error);
    // The parts of the uploads still receiving.
    static bool receivingParts(const std::string& path, std::vector<Part>* parts, std::string* error);
};

} // namespace zb
