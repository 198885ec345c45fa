// Push messages and injected faults.
#include "state/db.h"

#include "state/faultgate.h"
#include "state/pushlistener.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

namespace zb {

bool BackendDb::addPush(const std::string& uid, int64_t appId, const std::string& data, int64_t now,
                        int64_t* seq)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    // Readers take new pushes by row id ("every row above the last one
    // seen"), which needs rows to commit in id order. SQLite writes one at a
    // time anyway; on PostgreSQL two processes could commit ids 11 and 10 in
    // that order and a reader that saw 11 would skip 10, so pushes take one
    // lock, held to the commit, before their id is drawn.
    if (c->dialect() == SqlDialect::Postgres && !c->exec("SELECT pg_advisory_xact_lock(7466420002)"))
        return false;
    // The counter row is locked by this update until the commit, so a
    // concurrent push of the same (uid, appId) waits and takes the next number.
    SqlStatement next(*c, "INSERT INTO push_counters(uid, app_id, last_seq) VALUES(?, ?, 1) "
                          "ON CONFLICT(uid, app_id) DO UPDATE SET last_seq = push_counters.last_seq + 1 "
                          "RETURNING last_seq");
    next.bind(1, uid).bind(2, appId);
    if (!tx.active() || !next.step())
        return false;
    const int64_t number = next.integer(0);
    if (!next.run())
        return false;
    SqlStatement insert(*c, "INSERT INTO push(uid, app_id, seq, data, created_at) VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, uid).bind(2, appId).bind(3, number).bind(4, data).bind(5, now);
    if (!insert.run())
        return false;
    // Delivered to every listening process when the transaction commits.
    if (c->dialect() == SqlDialect::Postgres && !c->exec("NOTIFY zentu_push"))
        return false;
    if (!tx.commit())
        return false;
    *seq = number;
    return true;
}

std::vector<PushMessage> BackendDb::pushSince(const std::string& uid, int64_t appId, int64_t since,
                                              int limit)
{
    auto c = m_pool->lease();
    std::vector<PushMessage> out;
    SqlStatement st(*c, "SELECT seq, data FROM push WHERE uid = ? AND app_id = ? AND seq > ? "
                             "ORDER BY seq LIMIT ?");
    st.bind(1, uid).bind(2, appId).bind(3, since).bind(4, static_cast<int64_t>(limit));
    while (st.step())
        out.push_back(PushMessage{st.integer(0), st.text(1)});
    return out;
}

int64_t BackendDb::lastPush(const std::string& uid, int64_t appId)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT COALESCE(MAX(last_seq), 0) FROM push_counters WHERE uid = ? AND app_id = ?");
    st.bind(1, uid).bind(2, appId);
    return st.step() ? st.integer(0) : 0;
}

int64_t BackendDb::pushHighWater()
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT COALESCE(MAX(id), 0) FROM push");
    return st.step() ? st.integer(0) : 0;
}

namespace {

std::vector<PushRow> readPushRows(SqlStatement& st)
{
    std::vector<PushRow> out;
    while (st.step())
        out.push_back(PushRow{st.integer(0), st.text(1), st.integer(2), PushMessage{st.integer(3), st.text(4)}});
    return out;
}

} // namespace

std::vector<PushRow> BackendDb::pushRowsBetween(int64_t afterId, int64_t upTo, int limit)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT id, uid, app_id, seq, data FROM push WHERE id > ? AND id <= ? ORDER BY id LIMIT ?");
    st.bind(1, afterId).bind(2, upTo).bind(3, static_cast<int64_t>(limit));
    return readPushRows(st);
}

std::vector<PushRow> BackendDb::pushRowsIn(const std::vector<int64_t>& ids)
{
    std::vector<PushRow> out;
    if (ids.empty())
        return out;
    auto c = m_pool->lease();
    std::string sql = "SELECT id, uid, app_id, seq, data FROM push WHERE id IN (?";
    for (size_t i = 1; i < ids.size(); ++i)
        sql += ", ?";
    SqlStatement st(*c, sql + ") ORDER BY id");
    for (size_t i = 0; i < ids.size(); ++i)
        st.bind(static_cast<int>(i + 1), ids[i]);
    return readPushRows(st);
}

bool BackendDb::addFault(const std::string& kind, const std::string& action, int64_t value, int64_t count)
{
    auto c = m_pool->lease();
    const bool postgres = c->dialect() == SqlDialect::Postgres;
    SqlTransaction tx(*c);
    SqlStatement st(*c, "INSERT INTO faults(kind, action, value, remaining) VALUES(?, ?, ?, ?)");
    st.bind(1, kind).bind(2, action).bind(3, value).bind(4, count);
    // The other processes learn of it by a notification (PostgreSQL) or the
    // stamp file beside the database (SQLite), so that no request of theirs
    // needs to read the table while no fault waits.
    if (!tx.active() || !st.run() || (postgres && !c->exec(std::string("NOTIFY zentu_push, '") +
                                                             PushListener::kFaultsNote + "'")) ||
        !tx.commit())
        return false;
    if (!postgres && !m_faultStamp.empty())
        FaultGate::touch(m_faultStamp);
    m_faultGate.raise();
    return true;
}

bool BackendDb::takeFault(const std::string& kind, FaultRecord* out)
{
    uint64_t ticket = 0;
    if (!m_faultGate.mustLook(&ticket))
        return false;
    auto c = m_pool->lease();
    // A plain read first: requests without a fault waiting never write.
    {
        SqlStatement any(*c, "SELECT 1 FROM faults WHERE remaining > 0 LIMIT 1");
        const bool waiting = any.step();
        const bool readable = waiting || any.done();
        any.reset();
        if (readable)
            m_faultGate.looked(ticket, waiting);
        if (!waiting)
            return false;
    }
    // One statement takes the fault, so two processes never take the same one.
    SqlStatement st(*c, "UPDATE faults SET remaining = remaining - 1 WHERE remaining > 0 AND id = "
                        "(SELECT id FROM faults WHERE kind = ? AND remaining > 0 ORDER BY id LIMIT 1) "
                        "RETURNING id, kind, action, value, remaining");
    st.bind(1, kind);
    if (!st.step())
        return false;
    out->id = st.integer(0);
    out->kind = st.text(1);
    out->action = st.text(2);
    out->value = st.integer(3);
    out->remaining = st.integer(4);
    return st.run();
}

std::vector<FaultRecord> BackendDb::listFaults()
{
    auto c = m_pool->lease();
    std::vector<FaultRecord> out;
    SqlStatement st(*c, "SELECT id, kind, action, value, remaining FROM faults WHERE remaining > 0 "
                             "ORDER BY id");
    while (st.step())
        out.push_back(FaultRecord{st.integer(0), st.text(1), st.text(2), st.integer(3), st.integer(4)});
    return out;
}

int BackendDb::clearFaults()
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "DELETE FROM faults");
    return st.run() ? c->changes() : 0;
}

} // namespace zb
