/*
 * Shares a small set of SQL connections between threads. m_all owns the connections for the life
 * of the pool, while m_free points at those not lent out, so one missing from m_free is in a
 * caller's Lease. lease() takes a free one, opens another or waits, and the Lease's destructor
 * hands it back through giveBack(), which wakes one waiter.
 */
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
    // Only one Lease may give the connection back. Without this, both destructors would put it in
    // m_free and two callers would share it.
    other.m_connection = nullptr;
}

SqlPool::Lease::~Lease()
{
    if (m_connection)
        m_pool->giveBack(m_connection);
}

void SqlPool::start(std::unique_ptr<SqlConnection> first, size_t size, Opener open)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_dialect = first->dialect();
    m_free.push_back(first.get());
    m_all.push_back(std::move(first));
    m_size = size < 1 ? 1 : size;
    m_open = std::move(open);
}

SqlPool::Lease SqlPool::lease()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (!m_free.empty()) {
            SqlConnection* connection = m_free.back();
            m_free.pop_back();
            // The connection has already left m_free, so the slow health check can run without
            // holding up other callers.
            lock.unlock();
            // A connection the server closed (restart, idle cut) is opened
            // again here, so one lost connection costs one failed query at most.
            if (!connection->healthy())
                connection->reconnect();
            return Lease(*this, connection);
        }
        if (m_open && m_all.size() + m_opening < m_size) {
            // Reserves a place while the lock is released. With a size of 8, 7 open and 1 opening,
            // other threads see 8 < 8 fail and wait.
            ++m_opening;
            lock.unlock();
            std::unique_ptr<SqlConnection> fresh = m_open();
            lock.lock();
            --m_opening;
            if (fresh) {
                SqlConnection* connection = fresh.get();
                m_all.push_back(std::move(fresh));
                return Lease(*this, connection);
            }
            // The database refuses more: wait for one of those open.
            m_size = m_all.size();
        }
        m_freed.wait(lock, [this] { return !m_free.empty() || (m_open && m_all.size() + m_opening < m_size); });
    }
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
