/*
 * Opens the SQLite file in the data directory and makes sure its tables and indexes exist. open()
 * holds the connection's lock while createSchema() runs the whole schema in one transaction, so
 * the tables appear together.
 */
#include "db.h"

#include "files.h"

namespace zb {

namespace {

// IF NOT EXISTS lets this run at each open, but an edited column here does not reach a table that
// already exists. AUTOINCREMENT keeps the ids of deleted rows from being handed out again. UNIQUE
// on push makes a second message with the same number fail, and its index also serves the lookups
// by user and application. SQLite carries out the cascade from uploads to parts only while
// foreign_keys is on for the connection.
const char* const kSchema = R"SQL(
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
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS parts(
  upload_id TEXT NOT NULL REFERENCES uploads(upload_id) ON DELETE CASCADE,
  part_number INTEGER NOT NULL,
  size INTEGER NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY(upload_id, part_number));
CREATE TABLE IF NOT EXISTS objects(
  name TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  stored_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS push(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL,
  app_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(uid, app_id, seq));
CREATE TABLE IF NOT EXISTS faults(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  action TEXT NOT NULL,
  value INTEGER NOT NULL,
  remaining INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS faults_by_kind ON faults(kind, remaining);
)SQL";

} // namespace

std::string BackendDb::fileIn(const std::string& dataDir)
{
    return joinPath(dataDir, "backend.db");
}

bool BackendDb::open(const std::string& dataDir, std::string* error)
{
    // Held until the schema is done. createSchema() must not lock again: std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_db.open(fileIn(dataDir), error))
        return false;
    return createSchema(error);
}

bool BackendDb::createSchema(std::string* error)
{
    SqliteTransaction tx(m_db);
    // The order matters: the schema runs only inside a started transaction, and is committed only
    // if all of it ran.
    if (!tx.active() || !m_db.exec(kSchema) || !tx.commit()) {
        if (error)
            *error = "cannot create the database schema: " + m_db.lastError();
        return false;
    }
    return true;
}

} // namespace zb
