#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

class SqlConnection;

// What a process that opens the state may do to its tables.
enum class SchemaUse {
    // `serve`: makes the tables, or brings an older layout up to date, once,
    // under one lock per database.
    Migrate,
    // Admin commands: make the tables of an empty database, use a current
    // one as it is, and refuse an older one (only `serve` migrates).
    Require,
};

// One statement of a layout; `mayFail` for SQLite's ADD COLUMN, which has no
// IF NOT EXISTS and fails for a column already there.
struct SchemaStep {
    std::string sql;
    bool mayFail = false;
};

// The tables' layout in one engine's words.
struct SchemaDefinition {
    // Grows with every change of the layout; a database at a higher one was
    // made by a newer back end.
    int64_t version = 0;
    // CREATE ... IF NOT EXISTS of every table and index.
    std::string create;
    // What brings a database of any older layout up to date; each step does
    // nothing when it is current already.
    std::vector<SchemaStep> upgrades;
};

// Keeps the database's layout and its version row (version and a digest of
// the layout's text, so a change of the text is never missed). A database
// that is current costs one read of that row: no table is locked, nothing
// is written. A migration runs once, in one transaction, under one lock per
// database (PostgreSQL: an advisory lock; SQLite: its write lock); on
// PostgreSQL it first takes every table it alters, with a short time-out and
// retries, so it never waits on a table while holding another and never
// makes a deadlock with live requests.
class SchemaKeeper {
public:
    SchemaKeeper(SqlConnection& connection, SchemaDefinition definition);

    bool ensure(SchemaUse use, std::string* error);

    // The row a current database holds.
    int64_t version() const { return m_definition.version; }
    const std::string& digest() const { return m_digest; }

private:
    enum class State { Current, Empty, Older, Newer, Unreadable };

    State look(int64_t* version);
    // Why a database in `state` cannot be used as it is; empty when it can.
    std::string refusal(State state, int64_t found, SchemaUse use) const;
    bool tableExists(const char* name);
    int64_t tableCount();
    // One attempt; *retry when the tables were busy (PostgreSQL).
    bool migrate(SchemaUse use, bool* retry, std::string* error);
    bool lockTables(bool* busy);
    bool writeVersion();

    SqlConnection& m_c;
    SchemaDefinition m_definition;
    std::string m_digest;
    bool m_postgres;
};

} // namespace zb
