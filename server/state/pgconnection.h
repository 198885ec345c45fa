#pragma once

#include "state/sqlconnection.h"

#include <memory>
#include <string>

typedef struct pg_conn PGconn;

namespace zb {

// One libpq connection to a PostgreSQL database, speaking the same "?"
// queries as the SQLite engine (numbered into $1, $2, ... here). Values go
// to the server as text parameters, never spliced into the query.
class PgConnection : public SqlConnection {
public:
    explicit PgConnection(std::string location);
    ~PgConnection() override;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    bool open(std::string* error);

    SqlDialect dialect() const override { return SqlDialect::Postgres; }
    std::unique_ptr<SqlCursor> prepare(const char* sql) override;
    bool exec(const std::string& sql) override;
    int changes() const override { return m_changes; }
    std::string lastError() const override { return m_lastError; }
    bool begin() override;
    bool healthy() override;
    bool reconnect() override;

    // For the cursors: the raw connection and the outcome of their queries.
    PGconn* handle() const { return m_conn; }
    void noteResult(int changes, const std::string& error);

private:
    std::string m_location;
    PGconn* m_conn = nullptr;
    int m_changes = 0;
    std::string m_lastError;
};

// "?" placeholders numbered as PostgreSQL wants them ("$1", "$2", ...);
// a "?" inside a quoted literal stays.
std::string numberPlaceholders(const char* sql);

std::unique_ptr<SqlConnection> openPostgresConnection(const std::string& location, std::string* error);

} // namespace zb
