#pragma once

#include "state/sqlconnection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zb {

// A prepared query on any engine, used the same way on all of them.
class SqlStatement {
public:
    SqlStatement(SqlConnection& db, const char* sql);
    SqlStatement(SqlConnection& db, const std::string& sql);
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    SqlStatement& bind(int index, const std::string& text);
    SqlStatement& bind(int index, int64_t value);
    SqlStatement& bindNull(int index);

    // Next row: true while rows come; done() tells a clean end from an error.
    bool step();
    bool done() const { return m_cursor->done(); }
    // Runs a statement without result rows; true on success.
    bool run();
    // Ends a statement that was stepped but not to its end.
    void reset() { m_cursor->reset(); }

    std::string text(int column) const { return m_cursor->text(column); }
    int64_t integer(int column) const { return m_cursor->integer(column); }
    bool isNull(int column) const { return m_cursor->isNull(column); }

private:
    std::unique_ptr<SqlCursor> m_cursor;
    bool m_bindFailed = false;
};

// A write transaction; rolled back unless commit() succeeded.
class SqlTransaction {
public:
    explicit SqlTransaction(SqlConnection& db);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    bool active() const { return m_active; }
    bool commit();

private:
    SqlConnection& m_db;
    bool m_active = false;
};

} // namespace zb
