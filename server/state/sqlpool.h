#pragma once

#include "state/sqlconnection.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zb {

// Lends a few connections, one caller each, so callers on many threads
// share them (SQLite: one, as its writes are serial anyway; PostgreSQL:
// up to eight, opened as they are needed, which the server runs side by
// side; an admin command that makes one query opens one).
class SqlPool {
public:
    class Lease {
    public:
        Lease(SqlPool& pool, SqlConnection* connection);
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        SqlConnection& operator*() const { return *m_connection; }
        SqlConnection* operator->() const { return m_connection; }

    private:
        SqlPool* m_pool;
        SqlConnection* m_connection;
    };

    using Opener = std::function<std::unique_ptr<SqlConnection>()>;

    // The first connection, opened by the caller (so its errors are seen at
    // once); `open` makes more on demand, up to `size` in all.
    void start(std::unique_ptr<SqlConnection> first, size_t size = 1, Opener open = Opener());
    bool empty() const { return m_size == 0; }
    SqlDialect dialect() const { return m_dialect; }
    // A free connection, a new one while fewer than the size are open, or
    // else the next one given back.
    Lease lease();

private:
    void giveBack(SqlConnection* connection);

    std::mutex m_lock;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<SqlConnection>> m_all;
    std::vector<SqlConnection*> m_free;
    Opener m_open;
    size_t m_size = 0;
    size_t m_opening = 0;
    SqlDialect m_dialect = SqlDialect::Sqlite;
};

} // namespace zb
