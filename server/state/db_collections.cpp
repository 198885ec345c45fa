// Collections: one request that asks many users for the same files, kept
// as one task per user (the client's protocol is the same as for any task)
// and the list of its members; and what clients were handed in task-info
// answers, for the live state of a task.
#include "state/db.h"

#include "base/clock.h"
#include "state/sqlpage.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

namespace zb {

namespace {

// Stores collections across three tables and reads them back joined with the tasks they made. Each
// method leases a connection from the pool; those that write several rows do so in one transaction
// and return before commit() when a step fails. Reads go through readCollection() and
// readMember(), which pick columns by position, so the column lists here and those readers must
// change together. The log_id of a task ties its member row to its listing times.
const char* const kCollectionColumns = "id, name, task_id, file, size, created_at, expires_at, created_by, state";

CollectionRecord readCollection(const SqlStatement& st)
{
    return CollectionRecord{st.integer(0), st.text(1), st.text(2), st.text(3), st.integer(4),
                            st.integer(5), st.integer(6), st.text(7), st.text(8)};
}

// A member with its task: the columns of memberSource() in order.
MemberRecord readMember(const SqlStatement& st)
{
    // The positions are those of kMemberColumns, not of the inner SELECT in kMemberSource, which
    // starts with collection_id.
    MemberRecord m;
    m.uid = st.text(0);
    m.task.logId = st.integer(1);
    m.task.taskId = st.text(2);
    // The source has no task uid of its own; addCollection() writes the same uid to both rows.
    m.task.uid = m.uid;
    m.task.file = st.text(3);
    m.task.size = st.integer(4);
    m.task.state = st.text(5);
    m.task.url = st.text(6);
    m.task.reason = st.text(7);
    m.task.createdAt = st.integer(8);
    m.task.updatedAt = st.integer(9);
    m.listedAtMs = st.integer(10);
    return m;
}

// The inner join drops a member whose task row is gone; the left join keeps a task that was never
// listed, with listed_at 0. Wrapping it as a subquery gives plain column names, so a filter can
// say "uid = ?" without a table prefix.
const char* const kMemberSource =
    "(SELECT m.collection_id, m.uid, t.log_id, t.task_id, t.file, t.size, t.state, t.url, t.reason, t.created_at, "
    "t.updated_at, COALESCE(l.first_at_ms, 0) AS listed_at FROM collection_members m "
    "JOIN tasks t ON t.log_id = m.log_id LEFT JOIN task_listings l ON l.log_id = m.log_id) c";
const char* const kMemberColumns =
    "uid, log_id, task_id, file, size, state, url, reason, created_at, updated_at, listed_at";

} // namespace

// Fills collection->id, its state and *members while the transaction is still open, so they count
// only when the result is true. A uid given twice breaks the members' primary key and fails the
// whole collection. Example: uids a, b whose tasks get log ids 41, 42 give (a, 41), (b, 42).
bool BackendDb::addCollection(CollectionRecord* collection, const std::vector<std::string>& uids,
                              std::vector<std::pair<std::string, int64_t>>* members)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    if (!tx.active())
        return false;
    SqlStatement add(*c, "INSERT INTO collections(name, task_id, file, size, created_at, expires_at, created_by) "
                         "VALUES(?, ?, ?, ?, ?, ?, ?) RETURNING id");
    add.bind(1, collection->name).bind(2, collection->taskId).bind(3, collection->file).bind(4, collection->size);
    add.bind(5, collection->createdAt).bind(6, collection->expiresAt).bind(7, collection->createdBy);
    if (!add.step())
        return false;
    collection->id = add.integer(0);
    if (!add.run())
        return false;
    // The INSERT leaves state to the column's default, so this copy must match the default in the
    // schema.
    collection->state = "open";
    members->clear();
    for (const std::string& uid : uids) {
        // State is left to its default, 'pending', which is what endCollection() looks for later.
        SqlStatement task(*c, "INSERT INTO tasks(task_id, uid, file, size, created_at, updated_at) "
                              "VALUES(?, ?, ?, ?, ?, ?) RETURNING log_id");
        task.bind(1, collection->taskId).bind(2, uid).bind(3, collection->file).bind(4, collection->size);
        task.bind(5, collection->createdAt).bind(6, collection->createdAt);
        if (!task.step())
            return false;
        const int64_t logId = task.integer(0);
        if (!task.run())
            return false;
        SqlStatement member(*c, "INSERT INTO collection_members(collection_id, uid, log_id) VALUES(?, ?, ?)");
        member.bind(1, collection->id).bind(2, uid).bind(3, logId);
        if (!member.run())
            return false;
        members->emplace_back(uid, logId);
    }
    return tx.commit();
}

// False means either no such row or a failed query.
bool BackendDb::findCollection(int64_t id, CollectionRecord* out)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, std::string("SELECT ") + kCollectionColumns + " FROM collections WHERE id = ?");
    st.bind(1, id);
    if (!st.step())
        return false;
    *out = readCollection(st);
    return true;
}

bool BackendDb::collectionPage(const PageRequest& request, Page<CollectionRecord>* out)
{
    auto c = m_pool->lease();
    // The 9 is the number of names in kCollectionColumns; memberPage() passes 11 for
    // kMemberColumns likewise.
    SqlPage page("collections", kCollectionColumns, 9, "id", true);
    page.orderBy("id", true, request.descending).limit(request.limit);
    if (request.hasCursor)
        page.after(request.cursor);
    return page.run(*c, [out](const SqlStatement& st) { out->rows.push_back(readCollection(st)); }, &out->last,
                    &out->more);
}

std::vector<MemberRecord> BackendDb::members(int64_t collectionId)
{
    auto c = m_pool->lease();
    std::vector<MemberRecord> out;
    // Ordering by log_id gives the order in which addCollection() inserted the tasks, not the
    // order of the uids.
    SqlStatement st(*c, std::string("SELECT ") + kMemberColumns + " FROM " + kMemberSource +
                            " WHERE collection_id = ? ORDER BY log_id");
    st.bind(1, collectionId);
    while (st.step())
        out.push_back(readMember(st));
    return out;
}

bool BackendDb::memberPage(const MemberFilter& f, const PageRequest& request, Page<MemberRecord>* out)
{
    auto c = m_pool->lease();
    SqlPage page(kMemberSource, kMemberColumns, 11, "log_id", true);
    // The collection always limits the page; an empty uid or task state adds no condition.
    page.where("collection_id = ?", {SqlValue::of(f.collectionId)});
    if (!f.uid.empty())
        page.where("uid = ?", {SqlValue::of(f.uid)});
    if (!f.taskState.empty())
        page.where("state = ?", {SqlValue::of(f.taskState)});
    page.orderBy("log_id", true, request.descending).limit(request.limit);
    if (request.hasCursor)
        page.after(request.cursor);
    return page.run(*c, [out](const SqlStatement& st) { out->rows.push_back(readMember(st)); }, &out->last,
                    &out->more);
}

std::vector<UploadRecord> BackendDb::receivingUploadsOfCollection(int64_t collectionId)
{
    // Ids are gathered first so that the lease ends before findUpload() borrows a connection
    // itself. SQLite has just one, which this call would otherwise still be holding.
    std::vector<std::string> ids;
    {
        auto c = m_pool->lease();
        // The match is by user alone, so uploads a member started for something else are included.
        SqlStatement st(*c, "SELECT u.upload_id FROM uploads u JOIN collection_members m ON m.uid = u.uid "
                            "WHERE m.collection_id = ? AND u.state = 'receiving'");
        st.bind(1, collectionId);
        while (st.step())
            ids.push_back(st.text(0));
    }
    std::vector<UploadRecord> out;
    for (const std::string& id : ids) {
        UploadRecord u;
        // An upload removed since the first query is skipped.
        if (findUpload(id, &u))
            out.push_back(std::move(u));
    }
    return out;
}

// Returns -1 on failure, while 0 is a success with nothing left pending. Example: of 5 tasks, 2
// done and 3 pending, the 3 get the new state and the result is 3.
int BackendDb::endCollection(int64_t collectionId, const std::string& state)
{
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    SqlStatement tasks(*c, "UPDATE tasks SET state = ?, updated_at = ? WHERE state = 'pending' AND log_id IN "
                           "(SELECT log_id FROM collection_members WHERE collection_id = ?)");
    tasks.bind(1, state).bind(2, nowSeconds()).bind(3, collectionId);
    if (!tx.active() || !tasks.run())
        return -1;
    // Read before the next UPDATE, which would replace the count.
    const int ended = c->changes();
    // A collection that has already ended keeps its first end state.
    SqlStatement collection(*c, "UPDATE collections SET state = ? WHERE id = ? AND state = 'open'");
    collection.bind(1, state).bind(2, collectionId);
    if (!collection.run() || !tx.commit())
        return -1;
    return ended;
}

std::vector<int64_t> BackendDb::collectionsExpiredBy(int64_t now)
{
    auto c = m_pool->lease();
    std::vector<int64_t> out;
    // The bound is inclusive: an expires_at of 100 is returned for now = 100.
    SqlStatement st(*c, "SELECT id FROM collections WHERE state = 'open' AND expires_at <= ? ORDER BY id");
    st.bind(1, now);
    while (st.step())
        out.push_back(st.integer(0));
    return out;
}

std::vector<std::string> BackendDb::usersPolledSince(int64_t sinceMs, int64_t limit)
{
    auto c = m_pool->lease();
    std::vector<std::string> out;
    // A user has one row per app, so grouping lists each user once, judged by the newest poll:
    // polls at 500 and 900 pass a sinceMs of 800. The limit cuts in uid order, not by recency.
    SqlStatement st(*c, "SELECT uid FROM clients GROUP BY uid HAVING MAX(last_poll_ms) >= ? ORDER BY uid LIMIT " +
                            std::to_string(limit));
    st.bind(1, sinceMs);
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

bool BackendDb::noteTasksListed(const std::vector<int64_t>& logIds, int64_t nowMs)
{
    if (logIds.empty())
        return true;
    auto c = m_pool->lease();
    SqlTransaction tx(*c);
    if (!tx.active())
        return false;
    for (const int64_t logId : logIds) {
        // The first listing sets both times; later ones move only last_at_ms and the count. Listed
        // at 1000 and again at 5000, a task has first 1000, last 5000, count 2. The table name
        // before count is needed because PostgreSQL finds the bare name ambiguous here.
        SqlStatement st(*c, "INSERT INTO task_listings(log_id, first_at_ms, last_at_ms) VALUES(?, ?, ?) "
                            "ON CONFLICT(log_id) DO UPDATE SET last_at_ms = excluded.last_at_ms, "
                            "count = task_listings.count + 1");
        st.bind(1, logId).bind(2, nowMs).bind(3, nowMs);
        if (!st.run())
            return false;
    }
    return tx.commit();
}

// Gives the first listing, not the latest; 0 means never listed, as in kMemberSource.
int64_t BackendDb::taskListedAt(int64_t logId)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT first_at_ms FROM task_listings WHERE log_id = ?");
    st.bind(1, logId);
    return st.step() ? st.integer(0) : 0;
}

int64_t BackendDb::lastPollOf(const std::string& uid)
{
    auto c = m_pool->lease();
    SqlStatement st(*c, "SELECT MAX(last_poll_ms) FROM clients WHERE uid = ?");
    st.bind(1, uid);
    // MAX without GROUP BY yields a row even when the user has no client; its value is then NULL,
    // hence the isNull() test.
    return st.step() && !st.isNull(0) ? st.integer(0) : 0;
}

} // namespace zb
