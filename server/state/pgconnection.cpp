#include "state/pgconnection.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace zb {

namespace {

std::string connectionError(PGconn* conn)
{
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Runs its query at the first step and then walks the result's rows.
class PgCursor : public SqlCursor {
public:
    PgCursor(PgConnection& db, const char* sql)
        : m_db(db)
        , m_sql(numberPlaceholders(sql))
    {
    }
    ~PgCursor() override { clear(); }

    bool bindText(int index, const std::string& text) override { return set(index, text); }
    bool bindInteger(int index, int64_t value) override { return set(index, std::to_string(value)); }
    bool bindNull(int index) override { return set(index, std::nullopt); }

    bool step() override
    {
        if (!m_result && !execute())
            return false;
        if (m_row + 1 < PQntuples(m_result)) {
            ++m_row;
            return true;
        }
        return false;
    }
    bool done() const override { return m_ok && m_row + 1 >= (m_result ? PQntuples(m_result) : 0); }
    void reset() override { clear(); }

    std::string text(int column) const override
    {
        if (!valid(column))
            return std::string();
        return std::string(PQgetvalue(m_result, m_row, column),
                           static_cast<size_t>(PQgetlength(m_result, m_row, column)));
    }
    int64_t integer(int column) const override
    {
        if (!valid(column))
            return 0;
        return std::strtoll(PQgetvalue(m_result, m_row, column), nullptr, 10);
    }
    bool isNull(int column) const override { return !valid(column) || PQgetisnull(m_result, m_row, column); }

private:
    bool set(int index, std::optional<std::string> value)
    {
        if (index < 1 || index > 1000)
            return false;
        if (m_params.size() < static_cast<size_t>(index))
            m_params.resize(static_cast<size_t>(index));
        m_params[static_cast<size_t>(index) - 1] = std::move(value);
        return true;
    }

    bool execute()
    {
        std::vector<const char*> values;
        for (const auto& p : m_params)
            values.push_back(p ? p->c_str() : nullptr);
        m_result = PQexecParams(m_db.handle(), m_sql.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = m_result ? PQresultStatus(m_result) : PGRES_FATAL_ERROR;
        m_ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        m_row = -1;
        if (!m_ok) {
            m_db.noteResult(0, m_result ? PQresultErrorMessage(m_result) : connectionError(m_db.handle()));
            return false;
        }
        const char* changed = PQcmdTuples(m_result);
        m_db.noteResult(changed && *changed ? std::atoi(changed) : 0, std::string());
        return true;
    }

    bool valid(int column) const
    {
        return m_result && m_row >= 0 && m_row < PQntuples(m_result) && column >= 0 && column < PQnfields(m_result);
    }

    void clear()
    {
        if (m_result)
            PQclear(m_result);
        m_result = nullptr;
        m_ok = false;
        m_row = -1;
    }

    PgConnection& m_db;
    std::string m_sql;
    std::vector<std::optional<std::string>> m_params;
    PGresult* m_result = nullptr;
    bool m_ok = false;
    int m_row = -1;
};

} // namespace

std::string numberPlaceholders(const char* sql)
{
    std::string out;
    int next = 1;
    bool quoted = false;
    for (const char* p = sql; *p; ++p) {
        if (*p == '\'')
            quoted = !quoted;
        if (*p == '?' && !quoted)
            out += "$" + std::to_string(next++);
        else
            out += *p;
    }
    return out;
}

PgConnection::PgConnection(std::string location)
    : m_location(std::move(location))
{
}

PgConnection::~PgConnection()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool PgConnection::open(std::string* error)
{
    m_conn = PQconnectdb(m_location.c_str());
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        if (error)
            *error = connectionError(m_conn);
        return false;
    }
    // Notices (e.g. "relation already exists, skipping") are not errors.
    PQsetNoticeProcessor(m_conn, [](void*, const char*) {}, nullptr);
    return true;
}

std::unique_ptr<SqlCursor> PgConnection::prepare(const char* sql)
{
    return std::make_unique<PgCursor>(*this, sql);
}

bool PgConnection::exec(const std::string& sql)
{
    PGresult* result = PQexec(m_conn, sql.c_str());
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    noteResult(0, ok ? std::string() : (result ? PQresultErrorMessage(result) : connectionError(m_conn)));
    if (result)
        PQclear(result);
    return ok;
}

bool PgConnection::begin()
{
    return exec("BEGIN");
}

bool PgConnection::healthy()
{
    return m_conn && PQstatus(m_conn) == CONNECTION_OK;
}

bool PgConnection::reconnect()
{
    if (!m_conn)
        return open(nullptr);
    PQreset(m_conn);
    return healthy();
}

void PgConnection::noteResult(int changes, const std::string& error)
{
    if (error.empty()) {
        m_changes = changes;
        return;
    }
    m_lastError = error;
    while (!m_lastError.empty() && (m_lastError.back() == '\n' || m_lastError.back() == ' '))
        m_lastError.pop_back();
}

std::unique_ptr<SqlConnection> openPostgresConnection(const std::string& location, std::string* error)
{
    auto connection = std::make_unique<PgConnection>(location);
    if (!connection->open(error))
        return nullptr;
    return connection;
}

} // namespace zb
