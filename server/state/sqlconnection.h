#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zb {

// The SQL flavours the state can live in. Queries are written once, with "?"
// placeholders, in the common part of both; the few places where they differ
// ask the connection which one it is.
enum class SqlDialect { Sqlite, Postgres };

// One prepared query of an engine; bind indexes count from 1, columns from 0.
class SqlCursor {
public:
    virtual ~SqlCursor() = default;

    virtual bool bindText(int index, const std::string& text) = 0;
    virtual bool bindInteger(int index, int64_t value) = 0;
    virtual bool bindNull(int index) = 0;
    // Next row: true while rows come; done() tells a clean end from an error.
    virtual bool step() = 0;
    virtual bool done() const = 0;
    // Ends a query that was stepped but not to its end.
    virtual void reset() = 0;

    virtual std::string text(int column) const = 0;
    virtual int64_t integer(int column) const = 0;
    virtual bool isNull(int column) const = 0;
};

// One connection of an engine. Not shared between threads: a pool lends it
// to one caller at a time.
class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    virtual SqlDialect dialect() const = 0;
    // Prepares one query; a cursor that fails every step when it cannot.
    virtual std::unique_ptr<SqlCursor> prepare(const char* sql) = 0;
    // Runs statements without results; false (with lastError) on failure.
    virtual bool exec(const std::string& sql) = 0;
    // Rows changed by the last statement that changed rows.
    virtual int changes() const = 0;
    virtual std::string lastError() const = 0;
    // Starts a transaction that takes its write locks at once, so two
    // writers never both read and then collide.
    virtual bool begin() = 0;
    // A connection the server dropped is opened again before it is lent.
    virtual bool healthy() { return true; }
    virtual bool reconnect() { return true; }
};

} // namespace zb
