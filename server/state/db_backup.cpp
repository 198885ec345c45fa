// What a backup reads of its snapshot of the embedded database.
#include "state/db.h"

#include "state/sqlitesnapshot.h"

namespace zb {

// Each call works on a snapshot file named by its path and hands the reading to SqliteSnapshot,
// needing no open database.
bool BackendDb::checkFile(const std::string& path, std::string* error)
{
    return SqliteSnapshot::check(path, error);
}

bool BackendDb::objectKeysIn(const std::string& path, std::vector<std::string>* keys, std::string* error)
{
    return SqliteSnapshot::objectKeys(path, keys, error);
}

bool BackendDb::receivingPartsIn(const std::string& path, std::vector<std::pair<std::string, PartRecord>>* parts,
                                 std::string* error)
{
    std::vector<SqliteSnapshot::Part> found;
    if (!SqliteSnapshot::receivingParts(path, &found, error))
        return false;
    // Cleared only after a successful read, so a failure leaves the caller's list as it was; the
    // records carry no etag.
    parts->clear();
    for (const SqliteSnapshot::Part& part : found)
        parts->emplace_back(part.uploadId, PartRecord{part.number, part.size, std::string()});
    return true;
}

} // namespace zb
