/*
 * Compares a database's version row with the layout this program carries and, when they differ,
 * runs the layout's statements in one transaction. ensure looks once without a lock, refuses what
 * it must, then calls migrate in a loop; migrate looks again under its lock, because the first
 * answer may be out of date by then. The state found by look and the text from refusal decide both
 * passes in the same way. The version row is written last in the same transaction as the changes,
 * so the two are committed together.
 */
#include "state/schemakeeper.h"

#include "base/crypto.h"
#include "state/sqlstatement.h"

#include <chrono>
#include <random>
#include <thread>

namespace zb {

namespace {

// The version row itself: one row (id 1), the same words in both engines.
const char* const kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version(id INTEGER PRIMARY KEY, version BIGINT NOT NULL, "
    "digest TEXT NOT NULL, updated_at BIGINT NOT NULL)";

// Server processes starting side by side on one PostgreSQL database take
// turns here.
const char* const kPostgresSchemaLock = "SELECT pg_advisory_xact_lock(7466420001)";

// How long a migration waits for the tables it alters, per attempt, and in
// all. A live request waits on the migration at most this long per attempt.
constexpr int kLockAttemptMs = 300;
// Checked only after a failed attempt, so the attempt under way at 60 seconds still runs to its
// end.
constexpr auto kLockPatience = std::chrono::seconds(60);

// Makes a table name an SQL identifier by doubling each quote inside it: a"b becomes "a""b".
// Without the quotes PostgreSQL would fold capitals to lower case and miss the table.
std::string quoted(const std::string& name)
{
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    return out + "\"";
}

} // namespace

SchemaKeeper::SchemaKeeper(SqlConnection& connection, SchemaDefinition definition)
    : m_c(connection)
    , m_definition(std::move(definition))
    , m_postgres(connection.dialect() == SqlDialect::Postgres)
{
    // The digest covers the version, the create text and each step's SQL in order, so reordering
    // steps changes it too. A step's mayFail is not part of it: changing only that flag does not
    // make a database count as older.
    std::string text = std::to_string(m_definition.version) + "\n" + m_definition.create;
    for (const SchemaStep& step : m_definition.upgrades)
        text += "\n" + step.sql;
    m_digest = sha256Hex(text);
}

// False also when the query fails; look then asks tableCount, whose -1 keeps a connection that
// fails both from passing for an empty database.
bool SchemaKeeper::tableExists(const char* name)
{
    SqlStatement st(m_c, m_postgres ? "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() "
                                      "AND tablename = ?"
                                    : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, std::string(name));
    return st.step();
}

int64_t SchemaKeeper::tableCount()
{
    SqlStatement st(m_c, m_postgres ? "SELECT COUNT(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema()"
                                    : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                      "'sqlite_%'");
    // A count always yields one row, so no row means the query failed; -1 cannot be mistaken for a
    // real count.
    return st.step() ? st.integer(0) : -1;
}

// Sorts the database into one state without changing it. *version stays 0 unless the version row
// was read.
SchemaKeeper::State SchemaKeeper::look(int64_t* version)
{
    *version = 0;
    if (!tableExists("schema_version")) {
        const int64_t tables = tableCount();
        if (tables < 0)
            return State::Unreadable;
        // Tables without a version table come from a layout that kept no version, so they need the
        // upgrade steps; no tables at all means there is nothing to upgrade.
        return tables == 0 ? State::Empty : State::Older;
    }
    SqlStatement st(m_c, "SELECT version, digest FROM schema_version WHERE id = 1");
    // A clean end means the table is there but its row is not, which counts as older; any other
    // end is an error.
    if (!st.step())
        return st.done() ? State::Older : State::Unreadable;
    *version = st.integer(0);
    const std::string digest = st.text(1);
    // Tested before the digest, which says nothing about a newer layout. With 5 here, a stored 6
    // is Newer, 4 is Older, and 5 with another digest is Older too, so the steps run again.
    if (*version > m_definition.version)
        return State::Newer;
    return *version == m_definition.version && digest == m_digest ? State::Current : State::Older;
}

// An empty text lets the caller go on to migrate. That holds for Empty under either use, and for
// Older only under Migrate.
std::string SchemaKeeper::refusal(State state, int64_t found, SchemaUse use) const
{
    switch (state) {
    case State::Unreadable:
        return "cannot read the database schema's version: " + m_c.lastError();
    case State::Newer:
        return "the database's schema is version " + std::to_string(found) + ", newer than this zentu-backend's " +
               std::to_string(m_definition.version);
    case State::Older:
        if (use == SchemaUse::Require)
            return "the database's schema is older than this zentu-backend's (version " +
                   std::to_string(m_definition.version) +
                   "); `zentu-backend serve` brings it up to date when it starts";
        return std::string();
    default:
        return std::string();
    }
}

bool SchemaKeeper::ensure(SchemaUse use, std::string* error)
{
    // The usual case: one read, no lock, no write.
    int64_t found = 0;
    const State state = look(&found);
    if (state == State::Current)
        return true;
    const std::string refused = refusal(state, found, use);
    if (!refused.empty()) {
        *error = refused;
        return false;
    }
    // Random pauses of 100 to 299 ms keep processes that failed together from trying again in
    // step, and leave live requests time to finish between attempts.
    std::mt19937 jitter(std::random_device{}());
    const auto giveUp = std::chrono::steady_clock::now() + kLockPatience;
    for (;;) {
        bool retry = false;
        if (migrate(use, &retry, error))
            return true;
        // Only busy tables are worth another attempt; for any other failure the error of this one
        // stands.
        if (!retry || std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + jitter() % 200));
    }
}

bool SchemaKeeper::lockTables(bool* busy)
{
    std::vector<std::string> tables;
    {
        // The names come sorted, so whoever takes these locks asks for them in the same order. The
        // inner scope ends this query before the connection runs the next statements.
        SqlStatement st(m_c, "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = current_schema() "
                             "ORDER BY tablename");
        while (st.step())
            tables.push_back(st.text(0));
        // The loop also ends on an error, and a list cut short would leave some tables unlocked.
        if (!st.done())
            return false;
    }
    if (tables.empty())
        return true;
    std::string sql = "LOCK TABLE ";
    for (size_t i = 0; i < tables.size(); ++i)
        sql += (i ? ", " : "") + quoted(tables[i]);
    sql += " IN ACCESS EXCLUSIVE MODE";
    // All or nothing within a short wait: holding some tables while
    // waiting long for the others is what deadlocks with live requests.
    if (!m_c.exec("SET LOCAL statement_timeout = " + std::to_string(kLockAttemptMs)))
        return false;
    // A failed statement leaves a PostgreSQL transaction unusable, so there is no second try here:
    // the caller gives up this transaction and ensure starts a new one.
    if (!m_c.exec(sql)) {
        *busy = true;
        return false;
    }
    // Zero turns the limit off again; otherwise each migration statement that follows would be cut
    // off after 300 ms as well.
    return m_c.exec("SET LOCAL statement_timeout = 0");
}

bool SchemaKeeper::writeVersion()
{
    // The fixed id 1 makes the first write an insert and each later one an update of that same
    // row, so the table never gains a second row from here.
    SqlStatement st(m_c, "INSERT INTO schema_version(id, version, digest, updated_at) VALUES(1, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET version = excluded.version, digest = excluded.digest, "
                         "updated_at = excluded.updated_at");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    st.bind(1, m_definition.version).bind(2, m_digest).bind(3, static_cast<int64_t>(now));
    return st.run();
}

bool SchemaKeeper::migrate(SchemaUse use, bool* retry, std::string* error)
{
    // For SQLite, begin already holds the write lock at this point. PostgreSQL needs the advisory
    // lock on top, which it lets go by itself when the transaction ends.
    SqlTransaction tx(m_c);
    if (!tx.active() || (m_postgres && !m_c.exec(kPostgresSchemaLock))) {
        *error = "cannot lock the database schema: " + m_c.lastError();
        return false;
    }
    // Another process may have done it while this one waited for the lock.
    int64_t found = 0;
    const State state = look(&found);
    if (state == State::Current)
        return tx.commit();
    const std::string refused = refusal(state, found, use);
    if (!refused.empty()) {
        *error = refused;
        return false;
    }
    bool busy = false;
    // An empty database has no tables that live requests could hold, so it skips this step.
    if (m_postgres && state == State::Older && !lockTables(&busy)) {
        *retry = busy;
        *error = "cannot lock the tables to bring the schema up to date: " + m_c.lastError();
        return false;
    }
    // The create text runs before the steps, so a step may rely on tables that an older database
    // did not have. A new database goes through the steps as well, which is why they must do
    // nothing on a current layout.
    bool ok = m_c.exec(m_definition.create) && m_c.exec(kVersionTable);
    for (const SchemaStep& step : m_definition.upgrades) {
        if (!ok)
            break;
        ok = m_c.exec(step.sql) || step.mayFail;
    }
    if (!ok || !writeVersion() || !tx.commit()) {
        *error = "cannot create the database schema: " + m_c.lastError();
        return false;
    }
    return true;
}

} // namespace zb
