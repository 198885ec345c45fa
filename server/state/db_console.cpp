// What the operator console reads and changes beyond the protocol's needs:
// cancelling tasks, stored objects, clients' polls, settings, retention.
#include "state/db.h"

#include "base/clock.h"
#include "state/rowreaders.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

namespace zb {

// Serves the operator console with short reads and changes on the tasks, objects, uploads, parts,
// clients and settings tables. Each method leases a connection from the shared m_pool and holds it
// until it returns, statements being destroyed before the lease. Changes that depend on a row's
// present state put that condition in the WHERE clause and read the number of changed rows, so the
// check and the write are one step. The time-bounded lists only return names or ids; deleting is
// left to the caller. Polls arrive singly or as a batch that is written in one transaction.
BackendDb::CancelResult BackendDb::cancelTask(int64_t logId)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "UPDATE tasks SET state = 'cancelled', updated_at = ? "
                             "WHERE log_id = ? AND state = 'pending'");
    st.bind(1, nowSeconds()).bind(2, logId);
    if (st.run() && c->changes() == 1)
        return CancelResult::Cancelled;
    // No row changed, so a second look tells a task that exists but is not pending from a log id
    // that is unknown.
    SqlStatement find(*c, "SELECT 1 FROM tasks WHERE log_id = ?");
    find.bind(1, logId);
    return find.step() ? CancelResult::NotPending : CancelResult::NoSuchTask;
}

std::vector<ObjectRecord> BackendDb::listObjects()
{
    auto c = m_pool->lease();
    std::vector<ObjectRecord> out;
    // The name settles the order of objects stored at the same time, so repeated calls list them
    // alike.
    SqlStatement st(*c, std::string("SELECT ") + kObjectColumns + " FROM objects ORDER BY stored_at, name");
    while (st.step())
        out.push_back(readObject(st));
    return out;
}

// Reads the record and deletes the row in one transaction, so the caller learns which file
// belonged to the name. The record is filled before the delete and the commit, so use it only when
// the result is true.
bool BackendDb::removeObject(const std::string& name, ObjectRecord* removed)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    SqlStatement find(*c, std::string("SELECT ") + kObjectColumns + " FROM objects WHERE name = ?");
    find.bind(1, name);
    if (!tx.active() || !find.step())
        return false;
    *removed = readObject(find);
    // Ends the read before the same connection deletes the row it was standing on.
    find.reset();
    SqlStatement del(*c, "DELETE FROM objects WHERE name = ?");
    del.bind(1, name);
    return del.run() && tx.commit();
}

// Changes the file name only if it is still fromFile. If the row says "b" and the caller asks for
// "a" to "c", no row matches and the result is false, so a newer object under the same name keeps
// its file.
bool BackendDb::moveObject(const std::string& name, const std::string& fromFile, const std::string& toFile)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "UPDATE objects SET file_name = ? WHERE name = ? AND file_name = ?");
    st.bind(1, toFile).bind(2, name).bind(3, fromFile);
    return st.run() && c->changes() == 1;
}

namespace {

// The SQL must have one parameter, the time, and give the wanted text as its first column.
std::vector<std::string> texts(SqlConnection& db, const char* sql, int64_t time)
{
    std::vector<std::string> out;
    SqlStatement st(db, sql);
    st.bind(1, time);
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

} // namespace

// The bound is strict: with time 100, an object stored at 99 is listed and one stored at 100 is
// not.
std::vector<std::string> BackendDb::objectsStoredBefore(int64_t time)
{
    auto c = m_pool->lease();
    return texts(*c, "SELECT name FROM objects WHERE stored_at < ? ORDER BY stored_at", time);
}

std::vector<std::string> BackendDb::incompleteUploadsCreatedBefore(int64_t time)
{
    auto c = m_pool->lease();
    return texts(*c, "SELECT upload_id FROM uploads WHERE state = 'receiving' AND created_at < ?", time);
}

std::vector<std::pair<std::string, int64_t>> BackendDb::lastPartTimes()
{
    auto c = m_pool->lease();
    std::vector<std::pair<std::string, int64_t>> out;
    // An upload without parts has no group here and so is missing from the result, not listed with
    // 0.
    SqlStatement st(*c, "SELECT upload_id, MAX(received_at) FROM parts GROUP BY upload_id");
    while (st.step())
        out.emplace_back(st.text(0), st.integer(1));
    return out;
}

bool BackendDb::notePolls(const std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>>& polls)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    if (!tx.active())
        return false;
    // Prepared once for all of them: prepared for each row, 10,000 notes
    // took 90-150 ms on SQLite instead of 20-30, with every other caller
    // (the push watcher too) waiting for the one connection meanwhile.
    SqlStatement st(*c, "INSERT INTO clients(uid, app_id, last_poll_ms, polls) VALUES(?, ?, ?, ?) "
                        "ON CONFLICT(uid, app_id) DO UPDATE SET last_poll_ms = excluded.last_poll_ms, "
                        "polls = clients.polls + excluded.polls");
    for (const auto& [client, seen] : polls) {
        // The statement is used again for the next client, so it has to be reset before new values
        // are bound.
        st.reset();
        // The map's key is (uid, application id) and its value is (last poll in ms, number of
        // polls). A stored count of 40 and a batch entry of 5 give 45, while the time is replaced,
        // not compared.
        st.bind(1, client.first).bind(2, client.second).bind(3, seen.first).bind(4, seen.second);
        if (!st.run())
            return false;
    }
    return tx.commit();
}

bool BackendDb::notePoll(const std::string& uid, int64_t appId, int64_t nowMs)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO clients(uid, app_id, last_poll_ms, polls) VALUES(?, ?, ?, 1) "
                             "ON CONFLICT(uid, app_id) DO UPDATE SET last_poll_ms = excluded.last_poll_ms, "
                             "polls = clients.polls + 1");
    st.bind(1, uid).bind(2, appId).bind(3, nowMs);
    return st.run();
}

std::vector<ClientRecord> BackendDb::listClients()
{
    auto c = m_pool->lease();
    std::vector<ClientRecord> out;
    SqlStatement st(*c, "SELECT uid, app_id, last_poll_ms, polls FROM clients "
                             "ORDER BY last_poll_ms DESC, uid, app_id");
    while (st.step())
        out.push_back(ClientRecord{st.text(0), st.integer(1), st.integer(2), st.integer(3)});
    return out;
}

bool BackendDb::setSetting(const std::string& key, const std::string& value)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "INSERT INTO settings(key, value) VALUES(?, ?) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key).bind(2, value);
    return st.run();
}

std::string BackendDb::setting(const std::string& key, const std::string& fallback)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT value FROM settings WHERE key = ?");
    st.bind(1, key);
    // The fallback stands in only when no row is read; a stored empty value is returned as it is.
    return st.step() ? st.text(0) : fallback;
}

} // namespace zb
