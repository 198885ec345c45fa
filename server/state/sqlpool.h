#pragma once

#include "state/sqlconnection.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zb {

// Lends a fixed set of connections, one caller each, so callers on many
// threads share a few connections (SQLite: one, as its writes are serial
// anyway; PostgreSQL: several, which the server runs side by side).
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

    void add(std::unique_ptr<SqlConnection> connection);
    bool empty() const { return m_all.empty(); }
    SqlDialect dialect() const { return m_all.front()->dialect(); }
    // Waits for a free connection.
    Lease lease();

private:
    void giveBack(SqlConnection* connection);

    std::mutex m_lock;
    std::condition_variable m_freed;
    std::vector<std::unique_ptr<SqlConnection>> m_all;
    std::vector<SqlConnection*> m_free;
};

} // namespace zb
