/*
 * Answers questions about a copied SQLite file by running one query per call on a connection
 * opened just for it. The public methods supply the SQL and a small row function; eachRow opens
 * the file, steps through the rows and turns a failure at any stage into false with a message. No
 * connection is kept between calls.
 */
#include "state/sqlitesnapshot.h"

#include <sqlite3.h>

#include <memory>

namespace zb {

namespace {

constexpr int kBusyMs = 10000;

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

Handle openFile(const std::string& path, int flags, std::string* error)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked, since a failed open may still hand back a
    // handle; the early return then closes it, after its message was copied.
    Handle handle(db);
    if (rc != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    return handle;
}

// Runs a query, handing each row's statement to `row`.
template <typename Row>
bool eachRow(const std::string& path, const char* sql, Row row, std::string* error)
{
    // Closes the database on each way out. The statement has to be finalized before that, because
    // sqlite3_close refuses a handle that still has one.
    Handle db = openFile(path, SQLITE_OPEN_READWRITE, error);
    if (!db)
        return false;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK) {
        *error = "cannot read " + path + ": " + sqlite3_errmsg(db.get());
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        row(statement);
    sqlite3_finalize(statement);
    // Rows handed over before an error stay with the caller, so a false result can come with a
    // partly filled list.
    if (rc != SQLITE_DONE) {
        *error = "cannot read " + path + ": " + sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

std::string columnText(sqlite3_stmt* statement, int column)
{
    // Text first, then its length: the byte count must belong to the converted text. NULL gives an
    // empty string.
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

} // namespace

bool SqliteSnapshot::check(const std::string& path, std::string* error)
{
    // A sound file gives the single row "ok", while a damaged one gives a row per problem, joined
    // here with "; " into one message. The query can thus succeed and the check still fail.
    std::string verdict;
    const bool read = eachRow(
        path, "PRAGMA quick_check", [&](sqlite3_stmt* s) { verdict += (verdict.empty() ? "" : "; ") + columnText(s, 0); },
        error);
    if (!read)
        return false;
    if (verdict != "ok") {
        *error = "the database fails its check: " + verdict;
        return false;
    }
    return true;
}

bool SqliteSnapshot::objectKeys(const std::string& path, std::vector<std::string>* keys, std::string* error)
{
    // Cleared first, so a list used for an earlier copy does not mix its keys with this one's.
    keys->clear();
    return eachRow(
        path, "SELECT file_name FROM objects ORDER BY file_name",
        [&](sqlite3_stmt* s) { keys->push_back(columnText(s, 0)); }, error);
}

bool SqliteSnapshot::receivingParts(const std::string& path, std::vector<Part>* parts, std::string* error)
{
    parts->clear();
    return eachRow(
        path,
        "SELECT p.upload_id, p.part_number, p.size FROM parts p JOIN uploads u ON u.upload_id = p.upload_id "
        "WHERE u.state = 'receiving' ORDER BY p.upload_id, p.part_number",
        [&](sqlite3_stmt* s) {
            // The order by upload and number puts an upload's parts side by side, lowest first.
            // The inner join leaves out parts whose upload has no row.
            parts->push_back(Part{columnText(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)});
        },
        error);
}

} // namespace zb
