/*
 * Copies one SQLite file to another through SQLite's backup interface, using two handles of its
 * own that are closed on each path. Nothing removes the target after a failure, so the file at
 * that path counts only when the result is true.
 */
#include "state/sqlitebackup.h"

#include <sqlite3.h>

namespace zb {

namespace {

std::string messageOf(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

} // namespace

bool copySqliteDatabase(const std::string& from, const std::string& to, std::string* error)
{
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = "cannot open " + from + ": " + messageOf(source);
    } else if (sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
               SQLITE_OK) {
        *error = "cannot create " + to + ": " + messageOf(target);
    } else {
        // Lets a step wait up to 10 seconds for a lock on the source before it reports busy.
        sqlite3_busy_timeout(source, 10000);
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
        if (!backup) {
            *error = "cannot back up " + from + ": " + messageOf(target);
        } else {
            // All pages in one step: one read transaction, one moment.
            int rc = SQLITE_OK;
            // Busy and locked are the two results that can pass by themselves: up to 100 tries
            // with 100 ms between them, about 10 seconds of pauses on top of the waits inside the
            // steps.
            for (int tries = 0; tries < 100; ++tries) {
                rc = sqlite3_backup_step(backup, -1);
                if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
                    break;
                sqlite3_sleep(100);
            }
            // Must come before the handles are closed; it also leaves a failed backup's error on
            // the target, where the message below reads it.
            sqlite3_backup_finish(backup);
            ok = rc == SQLITE_DONE;
            if (!ok)
                *error = "cannot back up " + from + ": " + messageOf(target);
        }
    }
    sqlite3_close(source);
    sqlite3_close(target);
    return ok;
}

} // namespace zb
