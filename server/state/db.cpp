#include "state/db.h"

#include "base/files.h"
#include "state/sqlite.h"
#include "state/sqlpool.h"
#include "state/pgconnection.h"
#include "state/pushlistener.h"
#include "state/schemakeeper.h"
#include "state/sqlitebackup.h"
#include "state/sqlstatement.h"

#include <chrono>
#include <thread>

namespace zb {

namespace {

const char* const kSqliteSchema = R"SQL(
CREATE TABLE IF NOT EXISTS tasks(
  log_id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  file TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending',
  url TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_by_user ON tasks(uid, state);
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  received_at_ms INTEGER NOT NULL,
  code INTEGER NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '',
  uid TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  log_id TEXT NOT NULL DEFAULT '',
  file TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS tokens(
  token_hash TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  uid TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  upload_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  uid TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'receiving',
  part_count INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  store_ref TEXT NOT NULL DEFAULT '',
  completing_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS parts(
  upload_id TEXT NOT NULL REFERENCES uploads(upload_id) ON DELETE CASCADE,
  part_number INTEGER NOT NULL,
  size INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  etag TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(upload_id, part_number));
CREATE TABLE IF NOT EXISTS objects(
  name TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  stored_at INTEGER NOT NULL,
  uid TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS push(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL,
  app_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(uid, app_id, seq));
CREATE TABLE IF NOT EXISTS push_counters(
  uid TEXT NOT NULL,
  app_id INTEGER NOT NULL,
  last_seq INTEGER NOT NULL,
  PRIMARY KEY(uid, app_id));
CREATE TABLE IF NOT EXISTS faults(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  action TEXT NOT NULL,
  value INTEGER NOT NULL,
  remaining INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS faults_by_kind ON faults(kind, remaining);
CREATE TABLE IF NOT EXISTS clients(
  uid TEXT NOT NULL,
  app_id INTEGER NOT NULL,
  last_poll_ms INTEGER NOT NULL,
  polls INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(uid, app_id));
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS uploads_by_name ON uploads(name);
CREATE TABLE IF NOT EXISTS operators(
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audit(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at_ms INTEGER NOT NULL,
  actor TEXT NOT NULL,
  role TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS audit_by_time ON audit(at_ms);
CREATE TABLE IF NOT EXISTS collections(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  task_id TEXT NOT NULL,
  file TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'open');
CREATE TABLE IF NOT EXISTS collection_members(
  collection_id INTEGER NOT NULL,
  uid TEXT NOT NULL,
  log_id INTEGER NOT NULL,
  PRIMARY KEY(collection_id, uid));
CREATE INDEX IF NOT EXISTS collection_members_by_task ON collection_members(log_id);
CREATE TABLE IF NOT EXISTS task_listings(
  log_id INTEGER PRIMARY KEY,
  first_at_ms INTEGER NOT NULL,
  last_at_ms INTEGER NOT NULL,
  count INTEGER NOT NULL DEFAULT 1);
)SQL";

// Columns added after the first release; a database made before them gets
// them on open (a new one has them already).
const char* const kAddedColumns[] = {
    "ALTER TABLE uploads ADD COLUMN store_ref TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE parts ADD COLUMN etag TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE objects ADD COLUMN uid TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE uploads ADD COLUMN completing_at INTEGER NOT NULL DEFAULT 0",
};

// The layout's version: one more with every change of the tables above (a
// change of their text alone is noticed as well, by its digest).
constexpr int64_t kSchemaVersion = 2;

// Objects stored before they had owners belong to the uploader of their upload.
const char* const kFillObjectOwners =
    "UPDATE objects SET uid = COALESCE((SELECT u.uid FROM uploads u "
    "WHERE u.upload_id = objects.upload_id), '') WHERE uid = ''";

// The same tables in PostgreSQL: 64-bit integers and sequences in place of
// SQLite's integers and AUTOINCREMENT. uploads.created_order keeps the
// listing in arrival order, which SQLite's rowid gives for free.
std::string postgresSchema()
{
    std::string schema = kSqliteSchema;
    const auto replaceAll = [&schema](const std::string& from, const std::string& to) {
        for (size_t at = schema.find(from); at != std::string::npos; at = schema.find(from, at + to.size()))
            schema.replace(at, from.size(), to);
    };
    replaceAll("INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY");
    replaceAll("INTEGER", "BIGINT");
    return schema + "ALTER TABLE uploads ADD COLUMN IF NOT EXISTS created_order BIGSERIAL;\n";
}

// An added column in the form each engine takes: PostgreSQL says
// IF NOT EXISTS, SQLite answers an error that is expected.
std::string addColumnSql(const char* sql, bool postgres)
{
    std::string text = sql;
    const std::string verb = "ADD COLUMN ";
    if (postgres)
        text.insert(text.find(verb) + verb.size(), "IF NOT EXISTS ");
    return text;
}

// Messages stored before the counters existed keep their numbers: each
// counter starts at the highest number already used.
const char* const kSeedCounters =
    "INSERT INTO push_counters(uid, app_id, last_seq) SELECT uid, app_id, MAX(seq) FROM push "
    "WHERE true GROUP BY uid, app_id ON CONFLICT(uid, app_id) DO NOTHING";

// The layout in one engine's words: what makes it, then what brings any
// older one up to date (each step a no-op on a current database).
SchemaDefinition schemaFor(bool postgres)
{
    SchemaDefinition schema;
    schema.version = kSchemaVersion;
    schema.create = postgres ? postgresSchema() : std::string(kSqliteSchema);
    for (const char* sql : kAddedColumns) {
        // PostgreSQL's form cannot fail (a failed statement would end its
        // transaction); SQLite's fails for a column already there, and its
        // transaction goes on.
        schema.upgrades.push_back(SchemaStep{addColumnSql(sql, postgres), !postgres});
    }
    schema.upgrades.push_back(SchemaStep{kSeedCounters, false});
    schema.upgrades.push_back(SchemaStep{kFillObjectOwners, false});
    return schema;
}

constexpr int kPostgresConnections = 8;

} // namespace

BackendDb::BackendDb()
    : m_pool(std::make_unique<SqlPool>())
{
}

BackendDb::~BackendDb() = default;

bool BackendDb::isShared() const
{
    return m_pool->dialect() == SqlDialect::Postgres;
}

std::string BackendDb::fileIn(const std::string& dataDir)
{
    return joinPath(dataDir, "backend.db");
}

bool BackendDb::snapshotFile(const std::string& dataDir, const std::string& to, std::string* error)
{
    return copySqliteDatabase(fileIn(dataDir), to, error);
}

bool BackendDb::isPostgresLocation(const std::string& location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

bool BackendDb::open(const std::string& dataDir, std::string* error)
{
    return open(dataDir, std::string(), error);
}

bool BackendDb::open(const std::string& dataDir, const std::string& location, std::string* error)
{
    return open(dataDir, location, SchemaUse::Require, error);
}

bool BackendDb::open(const std::string& dataDir, const std::string& location, SchemaUse use, std::string* error)
{
    if (!m_pool->empty()) {
        if (error)
            *error = "the database is already open";
        return false;
    }
    if (isPostgresLocation(location)) {
        std::string why;
        auto first = openPostgresConnection(location, &why);
        if (!first) {
            if (error)
                *error = "cannot connect to PostgreSQL: " + why;
            return false;
        }
        m_pool->start(std::move(first), kPostgresConnections,
                     [location] { return openPostgresConnection(location, nullptr); });
        m_location = location;
    } else if (!location.empty()) {
        if (error)
            *error = "unknown database location \"" + location + "\" (give postgresql://...)";
        return false;
    } else {
        auto connection = std::make_unique<SqliteConnection>();
        if (!connection->open(fileIn(dataDir), error))
            return false;
        m_pool->start(std::move(connection));
        m_faultStamp = FaultGate::stampFileIn(dataDir);
        m_faultGate.watchStamp(m_faultStamp);
    }
    return createSchema(use, error);
}

bool BackendDb::createSchema(SchemaUse use, std::string* error)
{
    auto c = m_pool->lease();
    SchemaKeeper keeper(*c, schemaFor(c->dialect() == SqlDialect::Postgres));
    std::string why;
    if (keeper.ensure(use, &why))
        return true;
    if (error)
        *error = why;
    return false;
}

bool BackendDb::answers(std::string* error)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT 1");
    if (st.step())
        return true;
    *error = "the database does not answer: " + c->lastError();
    return false;
}

bool BackendDb::waitForPushes(int64_t* seen, int timeoutMs)
{
    // A notification counts even when the mark did not move: a push can
    // commit after one with a higher number was already seen.
    bool signalled = false;
    // The LISTEN connection is made by the first wait (only servers wait;
    // admin commands never need one).
    if (!m_location.empty() && !m_listener)
        m_listener = std::make_unique<PushListener>(m_location);
    bool faults = false;
    if (m_listener)
        signalled = m_listener->waitForSignal(timeoutMs, &faults);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    if (faults)
        m_faultGate.raise();
    const int64_t now = pushHighWater();
    if (now == *seen && !signalled)
        return false;
    *seen = now;
    return true;
}

} // namespace zb
