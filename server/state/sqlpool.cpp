#include "state/sqlpool.h"

namespace zb {

SqlPool::Lease::Lease(SqlPool& pool, SqlConnection* connection)
    : m_pool(&pool)
    , m_connection(connection)
{
}

SqlPool::Lease::Lease(Lease&& other) noexcept
    : m_pool(other.m_pool)
    , m_connection(other.m_connection)
{
    other.m_connection = nullptr;
}

SqlPool::Lease::~Lease()
{
    if (m_connection)
        m_pool->giveBack(m_connection);
}

void SqlPool::add(std::unique_ptr<SqlConnection> connection)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_free.push_back(connection.get());
    m_all.push_back(std::move(connection));
}

SqlPool::Lease SqlPool::lease()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_freed.wait(lock, [this] { return !m_free.empty(); });
    SqlConnection* connection = m_free.back();
    m_free.pop_back();
    lock.unlock();
    // A connection the server closed (restart, idle cut) is opened again
    // here, so one lost connection costs one failed query at most.
    if (!connection->healthy())
        connection->reconnect();
    return Lease(*this, connection);
}

void SqlPool::giveBack(SqlConnection* connection)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_free.push_back(connection);
    }
    m_freed.notify_one();
}

} // namespace zb
