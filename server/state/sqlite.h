#pragma once

#include "state/sqlconnection.h"

#include <chrono>
#include <cstdint>
#include <string>

struct sqlite3;

namespace zb {

// The embedded engine: one connection to an SQLite file.
class SqliteConnection : public SqlConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (creating) the file in WAL mode, waiting up to 10 s for a lock
    // another connection holds, so the server and admin commands can use it
    // at the same time.
    bool open(const std::string& path, std::string* error);
    void close();
    bool isOpen() const { return m_db != nullptr; }

    SqlDialect dialect() const override { return SqlDialect::Sqlite; }
    std::unique_ptr<SqlCursor> prepare(const char* sql) override;
    bool exec(const std::string& sql) override;
    int changes() const override;
    std::string lastError() const override;
    // BEGIN IMMEDIATE: the write lock at once, not at the first write.
    bool begin() override;

private:
    static int onBusy(void* self, int attempt);

    sqlite3* m_db = nullptr;
    std::chrono::steady_clock::time_point m_busySince;
};

} // namespace zb
