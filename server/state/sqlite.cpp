/*
 * Wraps SQLite's C interface in the connection and cursor classes that the rest of the state code
 * uses. open sets up the handle and its wait for locks; prepare then hands out cursors, each
 * owning one statement, and exec runs text that needs no cursor. Calls on a connection that is not
 * open fail quietly with false, 0 or a fixed message instead of reaching SQLite.
 */
#include "state/sqlite.h"

#include <sqlite3.h>

#include <thread>

namespace zb {

namespace {

// A statement that could not be prepared stays null: binds and steps then return false and done()
// stays false, so the caller sees an error, not an empty result. The column readers make no such
// check and need a row from step().
class SqliteCursor : public SqlCursor {
public:
    SqliteCursor(sqlite3* db, const char* sql)
    {
        if (db)
            sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    ~SqliteCursor() override { sqlite3_finalize(m_stmt); }

    bool bindText(int index, const std::string& text) override
    {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be a
        // temporary that is gone before the first step.
        return m_stmt && sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                           SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bindInteger(int index, int64_t value) override
    {
        return m_stmt && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
    }
    bool bindNull(int index) override { return m_stmt && sqlite3_bind_null(m_stmt, index) == SQLITE_OK; }

    bool step() override
    {
        // Cleared before each step, so that an error after an earlier clean end is not reported as
        // done.
        m_done = false;
        if (!m_stmt)
            return false;
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        m_done = rc == SQLITE_DONE;
        return false;
    }
    bool done() const override { return m_done; }
    void reset() override
    {
        if (m_stmt)
            sqlite3_reset(m_stmt);
    }

    std::string text(int column) const override
    {
        // The text is asked for before its length, since this call may convert the value and the
        // byte count must be that of the converted text. NULL reads as an empty string; isNull
        // tells the two apart.
        const unsigned char* data = sqlite3_column_text(m_stmt, column);
        if (!data)
            return std::string();
        return std::string(reinterpret_cast<const char*>(data),
                           static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
    }
    int64_t integer(int column) const override { return sqlite3_column_int64(m_stmt, column); }
    bool isNull(int column) const override { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_done = false;
};

} // namespace

SqliteConnection::~SqliteConnection()
{
    close();
}

bool SqliteConnection::open(const std::string& path, std::string* error)
{
    close();
    // NOMUTEX leaves out SQLite's own locking of the handle, which relies on one thread at a time
    // using the connection.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        if (error)
            *error = m_db ? sqlite3_errmsg(m_db) : "cannot open database";
        // SQLite can hand back a handle even when opening fails; it carries the message read above
        // and still has to be closed.
        close();
        return false;
    }
    sqlite3_busy_handler(m_db, &SqliteConnection::onBusy, this);
    sqlite3_extended_result_codes(m_db, 1);
    // NORMAL in WAL mode keeps every commit across a crash of the process;
    // only a power loss can drop the newest commits.
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;")) {
        if (error)
            *error = lastError();
        close();
        return false;
    }
    return true;
}

// SQLite's own time-out sleeps ever longer between tries, up to 100 ms: a
// lock let go just after a try was taken up to 100 ms late, and the server's
// one connection, with every request queued behind it, waited all that
// time. Trying again every millisecond takes it at once.
int SqliteConnection::onBusy(void* self, int attempt)
{
    auto* connection = static_cast<SqliteConnection*>(self);
    const auto now = std::chrono::steady_clock::now();
    // Attempt 0 marks a new wait, so each blocked call gets its own 10 seconds. Returning 0 ends
    // the wait and the blocked call fails as busy; returning 1 makes SQLite try again.
    if (attempt == 0)
        connection->m_busySince = now;
    if (now - connection->m_busySince >= std::chrono::seconds(10))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

void SqliteConnection::close()
{
    if (m_db) {
        // The v2 form accepts a handle with unfinished statements and frees it when the last one
        // is finalized, so a cursor may outlive the connection's close.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

std::unique_ptr<SqlCursor> SqliteConnection::prepare(const char* sql)
{
    return std::make_unique<SqliteCursor>(m_db, sql);
}

bool SqliteConnection::exec(const std::string& sql)
{
    if (!m_db)
        return false;
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int SqliteConnection::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

std::string SqliteConnection::lastError() const
{
    return m_db ? sqlite3_errmsg(m_db) : "database not open";
}

bool SqliteConnection::begin()
{
    return exec("BEGIN IMMEDIATE");
}

} // namespace zb
