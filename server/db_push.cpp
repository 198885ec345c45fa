// Push messages and injected faults.
#include "db.h"

namespace zb {

bool BackendDb::addPush(const std::string& uid, int64_t appId, const std::string& data, int64_t now,
                        int64_t* seq)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Reading the highest number and inserting the next belong to one transaction, so the number
    // is stored under the same transaction that chose it. If a pair has 1, 2 and 3, the new
    // message gets 4; with no rows COALESCE turns NULL into 0 and it gets 1.
    SqliteTransaction tx(m_db);
    SqliteStatement next(m_db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM push WHERE uid = ? AND app_id = ?");
    next.bind(1, uid).bind(2, appId);
    if (!tx.active() || !next.step())
        return false;
    const int64_t number = next.integer(0);
    // Ends the read before the insert and the commit use the same connection.
    next.reset();
    SqliteStatement insert(m_db, "INSERT INTO push(uid, app_id, seq, data, created_at) VALUES(?, ?, ?, ?, ?)");
    insert.bind(1, uid).bind(2, appId).bind(3, number).bind(4, data).bind(5, now);
    // The caller's seq is written only after the commit, so a failed call leaves it untouched.
    if (!insert.run() || !tx.commit())
        return false;
    *seq = number;
    return true;
}

std::vector<PushMessage> BackendDb::pushSince(const std::string& uid, int64_t appId, int64_t since,
                                              int limit)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<PushMessage> out;
    // The bound is exclusive, so a reader passes the last number it has, or 0 to start. With 1 to
    // 5 stored, since 2 and limit 2 give 3 and 4, and the next call passes 4.
    SqliteStatement st(m_db, "SELECT seq, data FROM push WHERE uid = ? AND app_id = ? AND seq > ? "
                             "ORDER BY seq LIMIT ?");
    st.bind(1, uid).bind(2, appId).bind(3, since).bind(4, static_cast<int64_t>(limit));
    while (st.step())
        out.push_back(PushMessage{st.integer(0), st.text(1)});
    return out;
}

int64_t BackendDb::lastPush(const std::string& uid, int64_t appId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    SqliteStatement st(m_db, "SELECT COALESCE(MAX(seq), 0) FROM push WHERE uid = ? AND app_id = ?");
    st.bind(1, uid).bind(2, appId);
    // 0 stands for no messages, since numbering starts at 1; a failed query gives 0 too.
    return st.step() ? st.integer(0) : 0;
}

int64_t BackendDb::pushHighWater()
{
    std::lock_guard<std::mutex> guard(m_lock);
    SqliteStatement st(m_db, "SELECT COALESCE(MAX(id), 0) FROM push");
    return st.step() ? st.integer(0) : 0;
}

bool BackendDb::addFault(const std::string& kind, const std::string& action, int64_t value, int64_t count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // One row covers all the uses: count goes into remaining and takeFault() counts it down.
    SqliteStatement st(m_db, "INSERT INTO faults(kind, action, value, remaining) VALUES(?, ?, ?, ?)");
    st.bind(1, kind).bind(2, action).bind(3, value).bind(4, count);
    return st.run();
}

bool BackendDb::takeFault(const std::string& kind, FaultRecord* out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A plain read first: requests without a fault waiting never write.
    {
        // Looks for a fault of any kind, so one waiting for another kind still leads into the
        // transaction, where the kind is matched.
        SqliteStatement any(m_db, "SELECT 1 FROM faults WHERE remaining > 0 LIMIT 1");
        if (!any.step())
            return false;
        any.reset();
    }
    SqliteTransaction tx(m_db);
    SqliteStatement st(m_db, "SELECT id, kind, action, value, remaining FROM faults "
                             "WHERE kind = ? AND remaining > 0 ORDER BY id LIMIT 1");
    st.bind(1, kind);
    if (!tx.active() || !st.step())
        return false;
    out->id = st.integer(0);
    out->kind = st.text(1);
    out->action = st.text(2);
    out->value = st.integer(3);
    // What is left after this use: a row holding 3 is reported as 2, matching the update below.
    out->remaining = st.integer(4) - 1;
    st.reset();
    SqliteStatement take(m_db, "UPDATE faults SET remaining = remaining - 1 WHERE id = ?");
    take.bind(1, out->id);
    // out is already filled here, but it counts only when this returns true.
    return take.run() && tx.commit();
}

std::vector<FaultRecord> BackendDb::listFaults()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<FaultRecord> out;
    // Used-up faults stay in the table with remaining at 0, so they are filtered out.
    SqliteStatement st(m_db, "SELECT id, kind, action, value, remaining FROM faults WHERE remaining > 0 "
                             "ORDER BY id");
    while (st.step())
        out.push_back(FaultRecord{st.integer(0), st.text(1), st.text(2), st.integer(3), st.integer(4)});
    return out;
}

int BackendDb::clearFaults()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Deletes used-up rows as well, so the count returned can exceed what listFaults() showed.
    SqliteStatement st(m_db, "DELETE FROM faults");
    return st.run() ? m_db.changes() : 0;
}

} // namespace zb
