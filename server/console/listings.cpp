/*
 * Answers the list requests of the admin API: text parameters become a filter and a page request,
 * BackendDb runs the page query, and the rows go out as JSON. The list functions share one path:
 * refuse unknown parameters, read the filters, read the paging, query, build the items and pass
 * them to pageJson. A reader that returns false has put its reason in *problem, which becomes a
 * 400; a page query that fails becomes a 500. Pages are chained by the cursor: the last row's key
 * leaves as "next" and comes back with the following request, under the same sort and order.
 * Nothing is kept here between requests.
 */
#include "console/listings.h"

#include "base/crypto.h"
#include "state/db.h"
#include "views/failurereason.h"
#include "views/recordjson.h"
#include "base/textutil.h"

#include <algorithm>
#include <limits>
#include <set>

namespace zb {

namespace {

// These are accepted on top of a listing's own filters and printed in the refusal, so a new paging
// parameter must be added here as well as read in readPaging.
const char* const kPageParams[] = {"sort", "order", "limit", "cursor"};

ApiResult refused(const std::string& message)
{
    return ApiResult{400, Json{{"error", message}}};
}

// A missing parameter and one given as empty text look the same to the callers, so "state=" sets
// no filter, just like leaving it out.
std::string param(const ListParams& params, const char* name)
{
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The separator goes in only once something has been written, so {"asc", "desc"} gives "asc, desc"
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : ", ") + w;
    return out;
}

// Every parameter must be one the listing knows: a misspelt filter would
// otherwise list everything as if it had matched.
bool onlyKnown(const ListParams& params, const std::vector<std::string>& filters, std::string* problem)
{
    // The map is ordered by name, so with several unknown parameters the one reported is the first
    // in byte order, whatever their order in the query.
    for (const auto& p : params) {
        const bool known = std::find(filters.begin(), filters.end(), p.first) != filters.end() ||
                           std::find(std::begin(kPageParams), std::end(kPageParams), p.first) != std::end(kPageParams);
        if (!known) {
            // A copy, because the paging names are appended for the message and the caller's
            // filters must stay as they are.
            std::vector<std::string> all = filters;
            all.insert(all.end(), std::begin(kPageParams), std::end(kPageParams));
            *problem = "unknown parameter \"" + escapeForLog(p.first, 64) + "\" (this list takes " + joined(all) + ")";
            return false;
        }
    }
    return true;
}

// Leaves *uid alone when the parameter is absent, so the filter keeps its default. A number is
// written back through to_string, so the filter holds one plain decimal spelling of it. Zero is
// refused, as ids start at 1.
bool readUidFilter(const ListParams& params, std::string* uid, std::string* problem)
{
    const std::string text = param(params, "uid");
    uint64_t value = 0;
    if (text.empty())
        return true;
    if (!parseUnsigned(text, std::numeric_limits<uint64_t>::max(), &value) || value == 0) {
        *problem = "uid: \"" + escapeForLog(text, 64) + "\" is not a user id (a decimal number from 1 to "
                   "18446744073709551615)";
        return false;
    }
    *uid = std::to_string(value);
    return true;
}

// Leaves *out alone when the parameter is absent, so a caller can put the default there first, as
// readPaging does with sort and order. The comparison is exact: "Done" is refused where "done" is
// a choice.
bool readChoice(const ListParams& params, const char* name, const std::vector<std::string>& choices,
                std::string* out, std::string* problem)
{
    const std::string text = param(params, name);
    if (text.empty())
        return true;
    if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
        *problem = std::string(name) + ": \"" + escapeForLog(text, 64) + "\" is not one of " + joined(choices);
        return false;
    }
    *out = text;
    return true;
}

// The limit counts bytes, not characters: 200 letters of two bytes each are 400 bytes and are
// refused. An absent search passes as empty text.
bool readSearch(const ListParams& params, std::string* out, std::string* problem)
{
    const std::string text = param(params, "q");
    if (text.size() > 256 || !isValidUtf8(text)) {
        *problem = "q: the search text must be UTF-8 of at most 256 bytes";
        return false;
    }
    *out = text;
    return true;
}

// Keeps the type of the value, a number or a string, so that jsonValue can rebuild the same kind
// of SqlValue from a cursor.
Json valueJson(const SqlValue& v)
{
    return v.isInteger ? Json(v.integer) : Json(v.text);
}

// The way back from valueJson. Fractions, booleans, null and nested values are refused, since
// valueJson writes integers and strings alone.
bool jsonValue(const Json& j, SqlValue* out)
{
    if (j.is_number_integer()) {
        *out = SqlValue::of(j.get<int64_t>());
        return true;
    }
    if (j.is_string()) {
        *out = SqlValue::of(j.get<std::string>());
        return true;
    }
    return false;
}

// A cursor names the sort it belongs to, so one taken under another sort
// or order is refused rather than silently skipping rows.
std::string encodeCursor(const std::string& sort, bool descending, const PageKey& key)
{
    // "s" and "o" are there to be compared on the way back; "v" and "k" are the two halves of the
    // page key from which the next page goes on.
    const Json j{{"s", sort}, {"o", descending ? "desc" : "asc"}, {"v", valueJson(key.sortValue)},
                 {"k", valueJson(key.key)}};
    // Hex needs no escaping in a query string, at the price of double length: 60 bytes of JSON
    // make a cursor of 120 characters.
    return toHex(jsonText(j));
}

// *key may be partly written when this returns false, so the caller must then drop the request.
// *problem is filled before the checks and so holds text even after success; it counts only with a
// false result.
bool decodeCursor(const std::string& text, const std::string& sort, bool descending, PageKey* key,
                  std::string* problem)
{
    std::string raw;
    Json j;
    std::string why;
    *problem = "cursor: not a cursor of this list (take the \"next\" of the page before)";
    // The order of these tests matters: j must be known to be an object holding both keys before
    // j["v"] and j["k"] are read, because indexing a missing key would insert a null. The 4096 hex
    // digits allowed decode to 2048 bytes, the figure given to parseJsonText.
    if (text.size() > 4096 || !fromHex(text, &raw) || !parseJsonText(raw, 2048, 4, &j, &why) || !j.is_object() ||
        !j.contains("v") || !j.contains("k") || !jsonValue(j["v"], &key->sortValue) || !jsonValue(j["k"], &key->key))
        return false;
    // A cursor without "o" reads as empty text, which is neither "asc" nor "desc", so it is
    // refused too.
    if (j.value("s", "") != sort || j.value("o", "") != (descending ? "desc" : "asc")) {
        *problem = "cursor: it belongs to another sort or order than sort=" + sort + "&order=" +
                   (descending ? "desc" : "asc");
        return false;
    }
    return true;
}

// The paging parameters: sort (one of `sorts`, default the first), order
// (default `descending`), limit and cursor.
bool readPaging(const char* listing, const ListParams& params, bool descending, PageRequest* out,
                std::string* problem)
{
    const std::vector<std::string> sorts = BackendDb::sortKeys(listing);
    // front() needs a non-empty list, so `listing` must be a name for which sortKeys has at least
    // one sort. The first one stays in place unless the request names another.
    out->sort = sorts.front();
    if (!readChoice(params, "sort", sorts, &out->sort, problem))
        return false;
    std::string order = descending ? "desc" : "asc";
    if (!readChoice(params, "order", {"asc", "desc"}, &order, problem))
        return false;
    out->descending = order == "desc";
    const std::string limit = param(params, "limit");
    uint64_t rows = kDefaultPageRows;
    // A limit that is too large is refused, not cut down: 1000 passes, while 1001 and 0 give a
    // 400. Without the parameter, rows keeps the default of 100.
    if (!limit.empty() && (!parseUnsigned(limit, kMaxPageRows, &rows) || rows == 0)) {
        *problem = "limit: \"" + escapeForLog(limit, 64) + "\" is not a number of rows from 1 to " +
                   std::to_string(kMaxPageRows);
        return false;
    }
    // The cast cannot lose anything, as rows is between 1 and 1000 here.
    out->limit = static_cast<int64_t>(rows);
    // The cursor comes last because it is checked against the sort and order settled above,
    // defaults included.
    const std::string cursor = param(params, "cursor");
    if (!cursor.empty()) {
        out->hasCursor = true;
        if (!decodeCursor(cursor, out->sort, out->descending, &out->cursor, problem))
            return false;
    }
    return true;
}

// Uses the page's `more` and `last` but not its rows, which arrive already converted in `items`.
// The sort, order and limit sent back are the ones in effect, so a client that gave none can see
// which defaults its cursor belongs to.
template <class Row>
Json pageJson(const PageRequest& request, const Page<Row>& page, Json items)
{
    Json j;
    j["items"] = std::move(items);
    j["next"] = page.more ? Json(encodeCursor(request.sort, request.descending, page.last)) : Json(nullptr);
    j["sort"] = request.sort;
    j["order"] = request.descending ? "desc" : "asc";
    j["limit"] = request.limit;
    return j;
}

ApiResult failedRead()
{
    return ApiResult{500, Json{{"error", "cannot read the list"}}};
}

// The entries a task asked for, "log client[latest_3]", in its order.
std::vector<std::string> askedEntries(const std::string& file)
{
    // Text that does not parse, or is not an array, gives an empty list, so the task's row is
    // still shown.
    std::vector<std::string> out;
    Json list;
    std::string why;
    if (!parseJsonText(file, 1 << 20, 32, &list, &why) || !list.is_array())
        return out;
    for (const Json& d : list) {
        if (!d.is_object() || !d.contains("type") || !d["type"].is_string())
            continue;
        const std::string type = d["type"].get<std::string>();
        // An entry without named files stands for the type's default. With type "log", a "file"
        // object with keys a and b gives "log a" and "log b", while an empty one gives "log (its
        // default)".
        if (!d.contains("file") || !d["file"].is_object() || d["file"].empty()) {
            out.push_back(type + " (its default)");
            continue;
        }
        for (const auto& entry : d["file"].items())
            out.push_back(type + " " + entry.key());
    }
    return out;
}

// A task row as the operator needs it: whether its archive is still
// stored, what its upload has reached, and what a failure means.
Json taskRowJson(const TaskRecord& t, const std::set<std::string>& stored, const Json& upload)
{
    Json j = taskJson(t);
    // Needs taskJson to have set "object" as a string; get throws on any other type.
    const std::string object = j["object"].get<std::string>();
    // `stored` was looked up for the done tasks of the page alone, and an empty name counts as not
    // stored without a lookup.
    j["objectStored"] = !object.empty() && stored.count(object) > 0;
    j["upload"] = upload;
    // The meaning is worked out whatever the state, but it counts only together with the state
    // "failed". Other rows get an empty "missing" array, so a reader finds an array in either
    // case.
    const FailureMeaning failure = describeFailure(t.reason);
    // "Nothing to collect": every entry the task asked for is missing.
    j["missing"] = t.state == "failed" && failure.status == 1 ? Json(askedEntries(t.file)) : Json::array();
    return j;
}

// The uploads under way of the page's pending tasks, by logId: only the
// users on the page are read, never every upload.
std::map<int64_t, Json> uploadsOfPendingTasks(BackendDb& db, const std::vector<TaskRecord>& tasks)
{
    std::map<int64_t, Json> out;
    // A set, so a user with five pending tasks on the page is looked up once.
    std::set<std::string> users;
    for (const TaskRecord& t : tasks) {
        if (t.state == "pending")
            users.insert(t.uid);
    }
    for (const std::string& uid : users) {
        const std::vector<UploadRecord> uploads = db.receivingUploadsOf(uid);
        if (uploads.empty())
            continue;
        // The match needs the user's tasks from the store, not just those on the page. The result
        // may therefore hold a logId that is not on the page; listTasks looks up only its own
        // rows, so such an entry goes unused.
        const std::vector<TaskRecord> theirs = db.tasksOf(uid);
        for (const UploadRecord& u : uploads) {
            // Zero means that the upload belongs to none of these tasks.
            const int64_t logId = taskOfUpload(u, theirs);
            if (logId == 0)
                continue;
            // The dereference below relies on logId being that of a task in `theirs`, the list
            // handed to taskOfUpload.
            const auto task = std::find_if(theirs.begin(), theirs.end(), [logId](const TaskRecord& t) { return t.logId == logId; });
            // If two uploads match one task, the later in the list replaces the earlier. The
            // second argument is the time of the last part, which is not looked up here and is
            // passed as 0.
            out[logId] = uploadJson(u, 0, &*task, uploadPercent(u, db.parts(u.uploadId)));
        }
    }
    return out;
}

} // namespace

// Gives other listings the same paging rules, with descending as the default order.
bool readPagingOf(const char* listing, const ListParams& params, PageRequest* out, std::string* problem)
{
    return readPaging(listing, params, true, out, problem);
}

bool onlyParams(const ListParams& params, const std::vector<std::string>& filters, std::string* problem)
{
    return onlyKnown(params, filters, problem);
}

// The row type does not matter to pageJson, so Page<int> merely carries `more` and `last`, and its
// rows stay empty.
Json pageAnswer(const PageRequest& request, bool more, const PageKey& last, Json items)
{
    Page<int> page;
    page.more = more;
    page.last = last;
    return pageJson(request, page, std::move(items));
}

ApiResult listTasks(BackendDb& db, const ListParams& params)
{
    std::string problem;
    TaskFilter f;
    PageRequest request;
    // The chain stops at the first refusal, so `problem` describes that one check. Unknown names
    // come first, before any value is read.
    if (!onlyKnown(params, {"uid", "state", "taskId", "q"}, &problem) || !readUidFilter(params, &f.uid, &problem) ||
        !readChoice(params, "state", {"pending", "done", "failed", "cancelled"}, &f.state, &problem) ||
        !readSearch(params, &f.search, &problem) || !readPaging("tasks", params, true, &request, &problem))
        return refused(problem);
    // Passed on as given, with no check of its form, unlike uid and state.
    f.taskId = param(params, "taskId");
    Page<TaskRecord> page;
    if (!db.taskPage(f, request, &page))
        return failedRead();
    // Names are gathered first so that the whole page costs one storedObjectsAmong call instead of
    // one for each row.
    std::vector<std::string> objects;
    for (const TaskRecord& t : page.rows) {
        if (t.state == "done")
            objects.push_back(objectNameOfUrl(t.url));
    }
    const std::set<std::string> stored = db.storedObjectsAmong(objects);
    const std::map<int64_t, Json> uploads = uploadsOfPendingTasks(db, page.rows);
    std::map<std::string, int64_t> lastSeen; // of the pending tasks' users
    Json items = Json::array();
    for (const TaskRecord& t : page.rows) {
        const auto u = uploads.find(t.logId);
        Json row = taskRowJson(t, stored, u == uploads.end() ? Json(nullptr) : u->second);
        // The live state, from what the back end has seen: created, listed
        // by the client, uploading (row "upload"), reported or failed; and
        // when the user's client last polled, for one that is not online.
        row["listedAtMs"] = db.taskListedAt(t.logId);
        // Asks for a user's last poll once: three pending tasks of one user make one call. It also
        // fills the entry that the next statement reads with [].
        if (t.state == "pending" && !lastSeen.count(t.uid))
            lastSeen[t.uid] = db.lastPollOf(t.uid);
        row["clientLastSeenMs"] = t.state == "pending" ? Json(lastSeen[t.uid]) : Json(nullptr);
        // The first match wins: a finished task shows its own state, and an upload outranks having
        // been listed. A pending task with no upload shows "listed" if listedAtMs is above 0 and
        // "created" if it is 0.
        row["live"] = t.state != "pending"           ? t.state
                      : !row["upload"].is_null()      ? "uploading"
                      : row["listedAtMs"].get<int64_t>() > 0 ? "listed"
                                                              : "created";
        items.push_back(std::move(row));
    }
    return ApiResult{200, pageJson(request, page, std::move(items))};
}

ApiResult listUploads(BackendDb& db, const ListParams& params)
{
    std::string problem;
    UploadFilter f;
    PageRequest request;
    if (!onlyKnown(params, {"uid", "state", "q"}, &problem) || !readUidFilter(params, &f.uid, &problem) ||
        !readChoice(params, "state", {"receiving", "complete"}, &f.state, &problem) ||
        !readSearch(params, &f.search, &problem) || !readPaging("uploads", params, true, &request, &problem))
        return refused(problem);
    Page<UploadRecord> page;
    if (!db.uploadPage(f, request, &page))
        return failedRead();
    // The lambda is called on the spot to collect the ids, so the times for the page come from one
    // query.
    const auto lastParts = db.lastPartTimesOf([&page] {
        std::vector<std::string> ids;
        for (const UploadRecord& u : page.rows)
            ids.push_back(u.uploadId);
        return ids;
    }());
    std::map<std::string, std::vector<TaskRecord>> tasksByUser;
    Json items = Json::array();
    for (const UploadRecord& u : page.rows) {
        // A reference into the map, so the tasks read for one upload serve the same user's later
        // uploads on the page.
        auto& tasks = tasksByUser[u.uid];
        if (tasks.empty())
            tasks = db.tasksOf(u.uid);
        const int64_t logId = taskOfUpload(u, tasks);
        // An upload without a task stays in the list: the search then ends at end() and uploadJson
        // gets a null task.
        const auto task = std::find_if(tasks.begin(), tasks.end(), [logId](const TaskRecord& t) { return t.logId == logId; });
        const auto last = lastParts.find(u.uploadId);
        // The parts are read only for an upload that is not complete; a complete one passes an
        // empty list.
        const int percent = uploadPercent(u, u.state == "complete" ? std::vector<PartRecord>() : db.parts(u.uploadId));
        items.push_back(uploadJson(u, last == lastParts.end() ? 0 : last->second,
                                   task == tasks.end() ? nullptr : &*task, percent));
    }
    return ApiResult{200, pageJson(request, page, std::move(items))};
}

ApiResult listReports(BackendDb& db, const ListParams& params)
{
    std::string problem;
    ReportFilter f;
    PageRequest request;
    if (!onlyKnown(params, {"uid", "kind", "logId", "q"}, &problem) || !readUidFilter(params, &f.uid, &problem) ||
        !readChoice(params, "kind", {"report", "fail"}, &f.kind, &problem) ||
        !readSearch(params, &f.search, &problem) || !readPaging("reports", params, true, &request, &problem))
        return refused(problem);
    const std::string logId = param(params, "logId");
    uint64_t value = 0;
    // The bound is that of int64_t, the type logIds have in the code above, although the value is
    // parsed as unsigned: 9223372036854775807 passes and the next number is refused.
    if (!logId.empty() && (!parseUnsigned(logId, std::numeric_limits<int64_t>::max(), &value) || value == 0))
        return refused("logId: \"" + escapeForLog(logId, 64) + "\" is not a task's logId (a decimal number from 1)");
    if (!logId.empty())
        f.logId = std::to_string(value);
    Page<ReportRecord> page;
    if (!db.reportPage(f, request, &page))
        return failedRead();
    Json items = Json::array();
    for (const ReportRecord& r : page.rows)
        items.push_back(reportJson(r));
    return ApiResult{200, pageJson(request, page, std::move(items))};
}

ApiResult listClients(BackendDb& db, const ListParams& params, int64_t nowMs)
{
    std::string problem;
    ClientFilter f;
    PageRequest request;
    std::string online;
    if (!onlyKnown(params, {"uid", "online"}, &problem) || !readUidFilter(params, &f.uid, &problem) ||
        !readChoice(params, "online", {"yes", "no"}, &online, &problem) ||
        !readPaging("clients", params, true, &request, &problem))
        return refused(problem);
    // Three values, so that "not asked" (-1) stays apart from online=no (0) and online=yes (1).
    f.online = online.empty() ? -1 : online == "yes" ? 1 : 0;
    // The same nowMs goes to hostJson below, so the filter and the rows judge a client at the same
    // instant.
    f.onlineSinceMs = nowMs - kOnlineWithinMs;
    Page<HostRecord> page;
    if (!db.hostPage(f, request, &page))
        return failedRead();
    Json items = Json::array();
    for (const HostRecord& h : page.rows)
        items.push_back(hostJson(h, nowMs));
    return ApiResult{200, pageJson(request, page, std::move(items))};
}

ApiResult listObjects(BackendDb& db, const ListParams& params)
{
    std::string problem;
    ObjectFilter f;
    PageRequest request;
    // The name "objects" chooses the allowed sorts through sortKeys, so it must match the one used
    // there.
    if (!onlyKnown(params, {"uid", "q"}, &problem) || !readUidFilter(params, &f.uid, &problem) ||
        !readSearch(params, &f.search, &problem) || !readPaging("objects", params, true, &request, &problem))
        return refused(problem);
    Page<ObjectRecord> page;
    if (!db.objectPage(f, request, &page))
        return failedRead();
    Json items = Json::array();
    for (const ObjectRecord& o : page.rows)
        items.push_back(objectJson(o));
    return ApiResult{200, pageJson(request, page, std::move(items))};
}

} // namespace zb

namespace zb {

ApiResult listAudit(BackendDb& db, const ListParams& params)
{
    std::string problem;
    AuditFilter f;
    PageRequest request;
    if (!onlyKnown(params, {"operator", "action", "q"}, &problem) || !readSearch(params, &f.search, &problem) ||
        !readPaging("audit", params, true, &request, &problem))
        return refused(problem);
    // The operator and action are free text, not a fixed choice, so a misspelt one is not refused
    // with a 400 as a wrong state would be.
    f.actor = param(params, "operator");
    f.action = param(params, "action");
    Page<AuditRecord> page;
    if (!db.auditPage(f, request, &page))
        return failedRead();
    Json items = Json::array();
    for (const AuditRecord& r : page.rows)
        items.push_back(auditJson(r));
    return ApiResult{200, pageJson(request, page, std::move(items))};
}

} // namespace zb
