#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace zb {

// One SQLite connection. Not shared between threads without the owner's lock.
class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (creating) the file in WAL mode with a busy time-out, so the
    // server and admin commands can use it at the same time.
    bool open(const std::string& path, std::string* error);
    void close();
    bool isOpen() const { return m_db != nullptr; }

    // Runs statements without results; false (with lastError) on failure.
    bool exec(const std::string& sql);
    int64_t lastInsertRowId() const;
    int changes() const;
    std::string lastError() const;

    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// A prepared statement; bind indexes count from 1, column indexes from 0.
class SqliteStatement {
public:
    SqliteStatement(SqliteConnection& db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool ok() const { return m_stmt != nullptr; }

    SqliteStatement& bind(int index, const std::string& text);
    SqliteStatement& bind(int index, int64_t value);
    SqliteStatement& bindNull(int index);

    // Next row: true while rows come; done() tells a clean end from an error.
    bool step();
    bool done() const { return m_done; }
    // Runs a statement without result rows; true on success.
    bool run();
    // Ends a statement that was stepped but not to its end.
    void reset();

    std::string text(int column) const;
    int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_done = false;
    bool m_bindFailed = false;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless commit() succeeded.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteConnection& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    bool active() const { return m_active; }
    bool commit();

private:
    SqliteConnection& m_db;
    bool m_active = false;
};

} // namespace zb
