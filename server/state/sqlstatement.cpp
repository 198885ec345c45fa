/*
 * Runs prepared queries and write transactions on a SqlConnection. A failed bind is only
 * remembered, which lets binds be chained, and it then makes step() and run() fail without running
 * the query.
 */
#include "state/sqlstatement.h"

#include "base/metrics.h"

namespace zb {

SqlStatement::SqlStatement(SqlConnection& db, const char* sql)
    : m_cursor(db.prepare(sql))
{
}

SqlStatement::SqlStatement(SqlConnection& db, const std::string& sql)
    : SqlStatement(db, sql.c_str())
{
}

SqlStatement& SqlStatement::bind(int index, const std::string& text)
{
    if (!m_cursor->bindText(index, text))
        m_bindFailed = true;
    return *this;
}

SqlStatement& SqlStatement::bind(int index, int64_t value)
{
    if (!m_cursor->bindInteger(index, value))
        m_bindFailed = true;
    return *this;
}

SqlStatement& SqlStatement::bindNull(int index)
{
    if (!m_cursor->bindNull(index))
        m_bindFailed = true;
    return *this;
}

bool SqlStatement::step()
{
    if (!m_bindFailed && m_cursor->step())
        return true;
    // False from the cursor means either the end of the rows or an error, and only the error is
    // counted.
    if (m_bindFailed || !m_cursor->done())
        Metrics::instance().add(Metrics::Counter::DatabaseErrors);
    return false;
}

bool SqlStatement::run()
{
    while (step()) {
    }
    return !m_bindFailed && done();
}

SqlTransaction::SqlTransaction(SqlConnection& db)
    : m_db(db)
{
    m_active = m_db.begin();
}

SqlTransaction::~SqlTransaction()
{
    if (m_active)
        m_db.exec("ROLLBACK");
}

bool SqlTransaction::commit()
{
    if (!m_active)
        return false;
    // Cleared before COMMIT, so the destructor does not roll back again after the failed commit is
    // rolled back below.
    m_active = false;
    if (m_db.exec("COMMIT"))
        return true;
    m_db.exec("ROLLBACK");
    return false;
}

} // namespace zb
