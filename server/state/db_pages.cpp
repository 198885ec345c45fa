// Paged listings for the operator: one page of a table, filtered, sorted,
// after a cursor, read by keyset (no offsets), so a page costs the same at
// any depth and a listing never holds the whole table.
#include "state/db.h"

#include "state/rowreaders.h"
#include "state/sqlpage.h"
#include "state/sqlpool.h"
#include "state/sqlstatement.h"

#include <set>

namespace zb {

namespace {

// Builds the operator's listings: a request's sort key is looked up in a fixed table, filters and
// search are added to a SqlPage, and its run fills the rows, the last cursor and the flag for
// more. Each SortColumn ties a public key to the SQL it sorts by and says whether the values are
// integers. User ids are sorted through a padded expression in the task, upload and host pages.
// Uploads and hosts then get details from further queries on the same lease. The methods at the
// end answer for a given set of names, ids or one user.
struct SortColumn {
    const char* key;
    const char* column;
    bool integer;
};

// The first entry of each table is the default order. The name uid_order is a marker, which
// taskPage and hostPage replace with the expression from uidOrder before any SQL is built.
const SortColumn kTaskSorts[] = {
    {"logId", "log_id", true},        {"createdAt", "created_at", true}, {"updatedAt", "updated_at", true},
    {"state", "state", false},        {"taskId", "task_id", false},     {"uid", "uid_order", false},
};
// The columns carry the alias u because uploadPage reads from "uploads u".
const SortColumn kUploadSorts[] = {
    {"createdAt", "u.created_at", true}, {"updatedAt", "u.updated_at", true}, {"name", "u.name", false},
    {"uid", "u.uid", false},             {"state", "u.state", false},
};
const SortColumn kReportSorts[] = {
    {"id", "id", true}, {"receivedAt", "received_at_ms", true}, {"kind", "kind", false}, {"logId", "log_id", false},
};
const SortColumn kHostSorts[] = {
    {"lastPoll", "last_poll_ms", true}, {"uid", "uid_order", false}, {"polls", "polls", true},
};
const SortColumn kObjectSorts[] = {
    {"storedAt", "stored_at", true}, {"name", "name", false}, {"size", "size", true}, {"uid", "uid", false},
};

// Takes the table by reference so that its length N is known to the loop. An unknown or empty key
// gives the first entry, so there is always a column to sort by, and the request's own text never
// becomes part of the SQL.
template <size_t N>
const SortColumn* findSort(const SortColumn (&table)[N], const std::string& key)
{
    for (const SortColumn& s : table) {
        if (key == s.key)
            return &s;
    }
    return &table[0];
}

template <size_t N>
std::vector<std::string> keysOf(const SortColumn (&table)[N])
{
    std::vector<std::string> out;
    for (const SortColumn& s : table)
        out.emplace_back(s.key);
    return out;
}

// A user id sorts as a number: shorter decimal texts first, then by text.
// Ids are canonical decimals (no leading zeros), so this is numeric order
// without a conversion that 64-bit unsigned ids would overflow.
std::string uidOrder(SqlDialect dialect, const std::string& column)
{
    // Pads to 20 digits, the length of the largest unsigned 64-bit number. "9" becomes nineteen
    // zeros and a 9, "10" eighteen zeros and 10, so 9 sorts before 10 although the plain texts
    // compare the other way. SQLite gets there by putting 20 zeros in front and keeping the last
    // 20 characters.
    const char* pad = dialect == SqlDialect::Sqlite ? "substr('00000000000000000000' || " : "lpad(";
    return dialect == SqlDialect::Sqlite ? std::string(pad) + column + ", -20)"
                                         : std::string(pad) + column + ", 20, '0')";
}

// The column is passed apart from the sort entry because a user id sorts by an expression; the
// entry then only tells whether the values are integers.
void applyOrder(SqlPage& page, const SortColumn& sort, const PageRequest& request, const std::string& column)
{
    page.orderBy(column, sort.integer, request.descending).limit(request.limit);
    if (request.hasCursor)
        page.after(request.cursor);
}

} // namespace

// Names the sort keys a listing accepts, taken from the same tables the pages use, so a new entry
// there shows up here too. The default comes first, and an unknown listing gives an empty list.
std::vector<std::string> BackendDb::sortKeys(const std::string& listing)
{
    if (listing == "tasks")
        return keysOf(kTaskSorts);
    if (listing == "uploads")
        return keysOf(kUploadSorts);
    if (listing == "reports")
        return keysOf(kReportSorts);
    if (listing == "clients")
        return keysOf(kHostSorts);
    if (listing == "objects")
        return keysOf(kObjectSorts);
    if (listing == "audit" || listing == "collections")
        return {"id"};
    if (listing == "members")
        return {"logId"};
    return {};
}

bool BackendDb::taskPage(const TaskFilter& f, const PageRequest& request, Page<TaskRecord>* out)
{
    auto c = m_pool->lease();
    const SortColumn& sort = *findSort(kTaskSorts, request.sort);
    // The comparison goes through std::string because column is a char pointer, and comparing two
    // pointers would not compare the text.
    const std::string column = sort.column == std::string("uid_order") ? uidOrder(c->dialect(), "uid") : sort.column;
    // log_id breaks ties between tasks with equal sort values, so a cursor marks one exact place;
    // true says that it is an integer.
    SqlPage page("tasks", kTaskColumns, 10, "log_id", true);
    if (!f.uid.empty())
        page.where("uid = ?", {SqlValue::of(f.uid)});
    if (!f.state.empty())
        page.where("state = ?", {SqlValue::of(f.state)});
    if (!f.taskId.empty())
        page.where("task_id = ?", {SqlValue::of(f.taskId)});
    page.search({"task_id", "uid", "file", "reason", "url"}, f.search);
    applyOrder(page, sort, request, column);
    // Rows are appended and this method does not clear out->rows first, so pass a fresh page.
    return page.run(*c, [out](const SqlStatement& st) { out->rows.push_back(readTask(st)); }, &out->last,
                    &out->more);
}

bool BackendDb::uploadPage(const UploadFilter& f, const PageRequest& request, Page<UploadRecord>* out)
{
    auto c = m_pool->lease();
    const SortColumn& sort = *findSort(kUploadSorts, request.sort);
    // Here the real column u.uid is itself the sign to sort by the padded expression.
    const std::string column = sort.column == std::string("u.uid") ? uidOrder(c->dialect(), "u.uid") : sort.column;
    // Arrival order breaks ties (SQLite's rowid, PostgreSQL's created_order):
    // uploads begun in the same second list in the order they began.
    SqlPage page("uploads u", kUploadColumns, 12, c->dialect() == SqlDialect::Sqlite ? "u.rowid" : "u.created_order",
                 true);
    if (!f.uid.empty())
        page.where("u.uid = ?", {SqlValue::of(f.uid)});
    if (!f.state.empty())
        page.where("u.state = ?", {SqlValue::of(f.state)});
    page.search({"u.name", "u.upload_id", "u.uid"}, f.search);
    applyOrder(page, sort, request, column);
    const bool ok = page.run(*c, [out](const SqlStatement& st) { out->rows.push_back(readUpload(st)); },
                             &out->last, &out->more);
    // The count of contiguous parts is not among the columns read, so it is asked for once per row
    // after the page is read, which keeps the extra queries within the page's size.
    for (UploadRecord& u : out->rows)
        u.contiguousParts = contiguousPartsOf(*c, u.uploadId);
    return ok;
}

bool BackendDb::reportPage(const ReportFilter& f, const PageRequest& request, Page<ReportRecord>* out)
{
    auto c = m_pool->lease();
    const SortColumn& sort = *findSort(kReportSorts, request.sort);
    SqlPage page("reports", kReportColumns, 11, "id", true);
    if (!f.uid.empty())
        page.where("uid = ?", {SqlValue::of(f.uid)});
    if (!f.kind.empty())
        page.where("kind = ?", {SqlValue::of(f.kind)});
    // The log id is bound as text here, and kReportSorts likewise marks it as not an integer.
    if (!f.logId.empty())
        page.where("log_id = ?", {SqlValue::of(f.logId)});
    page.search({"reason", "url", "message", "file", "uid", "log_id"}, f.search);
    applyOrder(page, sort, request, sort.column);
    return page.run(*c, [out](const SqlStatement& st) { out->rows.push_back(readReport(st)); }, &out->last,
                    &out->more);
}

bool BackendDb::hostPage(const ClientFilter& f, const PageRequest& request, Page<HostRecord>* out)
{
    auto c = m_pool->lease();
    const SortColumn& sort = *findSort(kHostSorts, request.sort);
    const std::string column = sort.column == std::string("uid_order") ? uidOrder(c->dialect(), "uid") : sort.column;
    // A user's host polls with two application ids (the collector and the
    // secondary one); the operator sees the host once.
    SqlPage page("(SELECT uid, MAX(last_poll_ms) AS last_poll_ms, SUM(polls) AS polls FROM clients GROUP BY uid) h",
                 "uid, last_poll_ms, polls", 3, "uid", false);
    if (!f.uid.empty())
        page.where("uid = ?", {SqlValue::of(f.uid)});
    // 1 keeps hosts that are online, 0 those that are offline, and other values do not filter. The
    // test sees the newest poll of the host: with polls at 900 and 1500 and a bound of 1000 it is
    // online. A poll at exactly the bound counts as online too.
    if (f.online == 1)
        page.where("last_poll_ms >= ?", {SqlValue::of(f.onlineSinceMs)});
    else if (f.online == 0)
        page.where("last_poll_ms < ?", {SqlValue::of(f.onlineSinceMs)});
    applyOrder(page, sort, request, column);
    const bool ok = page.run(*c, [out](const SqlStatement& st) {
        // The list of applications starts empty and is filled by the loop below, once the page has
        // been read.
        out->rows.push_back(HostRecord{st.text(0), st.integer(1), st.integer(2), {}});
    }, &out->last, &out->more);
    for (HostRecord& h : out->rows) {
        // Gives the rows that the grouping summed up, so a host's poll count equals the sum over
        // its applications unless a poll is noted between the two reads.
        SqlStatement apps(*c, "SELECT uid, app_id, last_poll_ms, polls FROM clients WHERE uid = ? ORDER BY app_id");
        apps.bind(1, h.uid);
        while (apps.step())
            h.apps.push_back(ClientRecord{apps.text(0), apps.integer(1), apps.integer(2), apps.integer(3)});
    }
    return ok;
}

bool BackendDb::objectPage(const ObjectFilter& f, const PageRequest& request, Page<ObjectRecord>* out)
{
    auto c = m_pool->lease();
    const SortColumn& sort = *findSort(kObjectSorts, request.sort);
    // The name serves as the tie-breaker and is text, hence false.
    SqlPage page("objects", kObjectColumns, 7, "name", false);
    if (!f.uid.empty())
        page.where("uid = ?", {SqlValue::of(f.uid)});
    page.search({"name"}, f.search);
    applyOrder(page, sort, request, sort.column);
    return page.run(*c, [out](const SqlStatement& st) { out->rows.push_back(readObject(st)); }, &out->last,
                    &out->more);
}

// Asks once per name and returns those found; a name given twice appears once, and an empty list
// gives an empty set.
std::set<std::string> BackendDb::storedObjectsAmong(const std::vector<std::string>& names)
{
    auto c = m_pool->lease();
    std::set<std::string> out;
    for (const std::string& name : names) {
        SqlStatement st(*c, "SELECT 1 FROM objects WHERE name = ?");
        st.bind(1, name);
        if (st.step())
            out.insert(name);
    }
    return out;
}

std::map<std::string, int64_t> BackendDb::lastPartTimesOf(const std::vector<std::string>& uploadIds)
{
    auto c = m_pool->lease();
    std::map<std::string, int64_t> out;
    for (const std::string& id : uploadIds) {
        SqlStatement st(*c, "SELECT MAX(received_at) FROM parts WHERE upload_id = ?");
        st.bind(1, id);
        // MAX without GROUP BY gives one row even when no part matches, with NULL in it. The null
        // test leaves such an upload out of the map, where it would otherwise seem to have a part
        // received at time 0.
        if (st.step() && !st.isNull(0))
            out[id] = st.integer(0);
    }
    return out;
}

std::vector<UploadRecord> BackendDb::receivingUploadsOf(const std::string& uid)
{
    std::vector<UploadRecord> out;
    std::vector<std::string> ids;
    {
        // findUpload leases a connection itself, so the ids are collected in a block of their own
        // and this lease is given back before the loop, which keeps the method from holding two at
        // once.
        auto c = m_pool->lease();
        SqlStatement st(*c, "SELECT upload_id FROM uploads WHERE uid = ? AND state = 'receiving'");
        st.bind(1, uid);
        while (st.step())
            ids.push_back(st.text(0));
    }
    for (const std::string& id : ids) {
        UploadRecord u;
        // An upload removed since the ids were read is skipped. One that was completed in between
        // is still returned, with its new state.
        if (findUpload(id, &u))
            out.push_back(std::move(u));
    }
    return out;
}

std::vector<TaskRecord> BackendDb::tasksOf(const std::string& uid)
{
    auto c = m_pool->lease();
    std::vector<TaskRecord> out;
    SqlStatement st(*c, std::string("SELECT ") + kTaskColumns + " FROM tasks WHERE uid = ? ORDER BY log_id");
    st.bind(1, uid);
    while (st.step())
        out.push_back(readTask(st));
    return out;
}

} // namespace zb
