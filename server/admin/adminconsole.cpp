// Admin commands of the console's lists and actions: the same code as the
// admin API behind them, so --json prints what the route answers.
#include "admin/admincommands.h"

#include "console/adminactions.h"
#include "base/clock.h"
#include "admin/commandline.h"
#include "state/db.h"
#include "console/listings.h"
#include "objects/objectstore.h"
#include "views/recordjson.h"
#include "base/textutil.h"
#include "admin/texttable.h"
#include "base/timetext.h"

#include <functional>
#include <mutex>

namespace zb {

namespace {

// The six listing commands share these options because they all go through runList(): it passes
// sort, order, limit and cursor on as parameters of the list function and deals with --all and
// --json itself. A new paging option needs a line here and a place in runList().
const char* const kPagingHelp =
    "paging (the admin API's, with the same answer under --json):\n"
    "  --sort KEY        sort by KEY (see below)\n"
    "  --order asc|desc  default desc, newest first\n"
    "  --limit N         rows per page, 1 to 1000 (default 100)\n"
    "  --cursor C        the page after C (the \"next\" of the page before)\n"
    "  --all             every page, as one list\n"
    "  --json            print JSON\n";

// Maps an HTTP-style status to the exit status. A 400 gives 2, the same as a mistyped option, so a
// script sees one code for a request it has to word differently; a 404 or 500 gives 1.
int exitFor(int status)
{
    if (status < 300)
        return kExitOk;
    return status == 400 ? kExitUsage : kExitFailed;
}

// Prints an API answer: its JSON under --json, else `table` of it; an error
// as the program's one error line.
int printResult(const ApiResult& result, bool asJson, std::ostream& out, std::ostream& err,
                const std::function<void(const Json&)>& table)
{
    // Errors are dealt with before --json is looked at, so a failed command leaves `out` empty and
    // a script reading it never takes an error for data. "failed" stands in when the body has no
    // "error" member.
    if (result.status >= 300) {
        err << "zentu-backend: " << result.body.value("error", std::string("failed")) << "\n";
        return exitFor(result.status);
    }
    if (asJson)
        out << jsonText(result.body) << "\n";
    else
        table(result.body);
    return kExitOk;
}

// Turns a JSON value into a table cell: a string comes without its quotes, anything else as JSON
// writes it, so 42 gives "42" and true gives "true". The row functions can pass members on without
// testing them for null first.
std::string text(const Json& j)
{
    if (j.is_string())
        return j.get<std::string>();
    // Without this case dump() would put the word "null" into the table.
    if (j.is_null())
        return "";
    return j.dump();
}

// For members in whole seconds. Null, zero and negative values all show as "-", so an unset time
// does not appear as a date in 1970.
std::string timeOf(const Json& seconds)
{
    return seconds.is_number() && seconds.get<int64_t>() > 0 ? formatTime(seconds.get<int64_t>()) : "-";
}

// The counterpart of timeOf() for members in milliseconds, which here have names ending in "Ms".
// Passing one of those to timeOf() would show a date far in the future.
std::string timeOfMillis(const Json& ms)
{
    return ms.is_number() && ms.get<int64_t>() > 0 ? isoLocalTime(ms.get<int64_t>(), false) : "-";
}

} // namespace

// Holds what differs between the listing commands; runList() does the rest. The commands fill it
// by position, so reordering the members means changing every initializer.
struct ListCommand {
    // Not owned: the text must outlive the runList() call, which is why the commands point it at a
    // static string.
    const char* usage;
    // option -> the route's parameter
    std::vector<std::pair<std::string, std::string>> filters;
    // Called once per page. Under --all the calls differ only in the "cursor" parameter.
    std::function<ApiResult(BackendDb&, const ListParams&)> list;
    std::vector<std::string> headers;
    // Makes the cells of one item, in the order of `headers`. Nothing here compares the two, so a
    // column added to one must be added to the other.
    std::function<std::vector<std::string>(const Json&)> row;
};

// A listing command: its filters and paging become the route's parameters;
// --all follows "next" to the end.
int runList(const ListCommand& command, const Args& args, std::ostream& out, std::ostream& err)
{
    // The options that take a value. The command's own filters join them, so a new entry in
    // `filters` is all it takes to have the option both parsed and passed on.
    std::vector<std::string> valued = {"--data", "--db", "--sort", "--order", "--limit", "--cursor"};
    for (const auto& f : command.filters)
        valued.push_back(f.first);
    CommandLine line(valued, {"--json", "--all", "--help"});
    int code = 0;
    // False covers --help as well as a bad command line; `code` tells them apart. Up to here no
    // database has been opened.
    if (!parseCommand(line, args, command.usage, out, err, &code))
        return code;
    ListParams params;
    // Only options that were given become parameters, so the list function can tell a missing
    // filter from an empty one. For example, `tasks --task-id 7` sets params["taskId"] to "7".
    for (const auto& f : command.filters) {
        if (line.has(f.first))
            params[f.second] = line.value(f.first);
    }
    // These options and their parameters share a name, so the option is "--" plus the parameter.
    // The values go on as typed, with no check here; if the list function answers 400, the command
    // exits with 2.
    for (const char* p : {"sort", "order", "limit", "cursor"}) {
        if (line.has(std::string("--") + p))
            params[p] = line.value(std::string("--") + p);
    }
    const bool all = line.has("--all");
    // Under --all the page size only decides how many calls are made, so the largest page is the
    // default. A given --limit is kept as the page size and does not cap the total: with --limit
    // 100 and 250 rows, the loop joins pages of 100, 100 and 50.
    if (all && !line.has("--limit"))
        params["limit"] = std::to_string(kMaxPageRows);
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    // The first page starts at the user's --cursor if there is one, so --all together with
    // --cursor lists from that point to the end.
    ApiResult result = command.list(db, params);
    // A string in "next" means there is another page; anything else ends the loop. The status is
    // tested first because an error answer has no page to follow.
    while (all && result.status == 200 && result.body["next"].is_string()) {
        params["cursor"] = result.body["next"].get<std::string>();
        ApiResult more = command.list(db, params);
        // An error on a later page replaces the whole result. The rows collected so far are
        // dropped and the error is printed, so a partial list is not mistaken for the full one.
        if (more.status != 200) {
            result = more;
            break;
        }
        // The items are moved, not copied, into the first page's array; `more` is thrown away
        // after this round.
        for (auto& item : more.body["items"])
            result.body["items"].push_back(std::move(item));
        // Has to be taken over from every page. It moves the loop forward, as otherwise the same
        // cursor would be asked for again and again, and after the last page it leaves the joined
        // answer without a next page.
        result.body["next"] = more.body["next"];
    }
    // The function below runs only for a successful answer without --json. It may capture by
    // reference because printResult() calls it before returning.
    return printResult(result, line.has("--json"), out, err, [&](const Json& page) {
        TextTable table(command.headers, 80);
        for (const Json& item : page["items"])
            table.addRow(command.row(item));
        table.print(out);
        // After a complete --all run "next" is no longer a string, so this hint shows only when a
        // single page was asked for and more rows follow.
        if (page["next"].is_string())
            out << "(more: --cursor " << page["next"].get<std::string>() << ")\n";
    });
}

namespace {

const char* const kTasksUsage =
    "usage: zentu-backend tasks --data DIR [--db URL] [FILTERS] [PAGING]\n"
    "\n"
    "Lists tasks, newest first, with their state: pending (with its upload\n"
    "under way), done (with the reported URL), failed (what the reason means,\n"
    "then the component's text) or cancelled.\n"
    "\n"
    "filters:\n"
    "  --uid U           the tasks of user U\n"
    "  --state S         pending, done, failed or cancelled\n"
    "  --task-id ID      the tasks with this taskId\n"
    "  --search TEXT     TEXT in the taskId, uid, file descriptions, reason or URL\n"
    "sort keys: logId (default), createdAt, updatedAt, state, taskId, uid\n";

const char* const kUploadsUsage =
    "usage: zentu-backend uploads --data DIR [--db URL] [FILTERS] [PAGING]\n"
    "\n"
    "Lists multipart uploads, newest first: the task they belong to, parts\n"
    "and bytes received, the rate so far, the unbroken run of parts from\n"
    "part 0, the time of the newest part, and whether the object is stored.\n"
    "\n"
    "filters:\n"
    "  --uid U           the uploads of user U\n"
    "  --state S         receiving or complete\n"
    "  --search TEXT     TEXT in the archive's name or the upload id\n"
    "sort keys: createdAt (default), updatedAt, name, uid, state\n";

const char* const kReportsUsage =
    "usage: zentu-backend reports --data DIR [--db URL] [FILTERS] [PAGING]\n"
    "\n"
    "Lists the report and failure requests received, newest first, with\n"
    "their members and the code they were answered with.\n"
    "\n"
    "filters:\n"
    "  --uid U           the requests of user U\n"
    "  --kind K          report or fail\n"
    "  --log-id N        the requests about task N\n"
    "  --search TEXT     TEXT in the reason, URL, message, file, uid or logId\n"
    "sort keys: id (default), receivedAt, kind, logId\n";

const char* const kClientsUsage =
    "usage: zentu-backend clients --data DIR [--db URL] [FILTERS] [PAGING]\n"
    "\n"
    "Lists the users' hosts by their last push poll, newest first: one row\n"
    "per user with every application id its host polls.\n"
    "\n"
    "filters:\n"
    "  --uid U           the host of user U\n"
    "  --online yes|no   polled within the last 90 s, or not\n"
    "sort keys: lastPoll (default), uid, polls\n";

const char* const kObjectsUsage =
    "usage: zentu-backend objects --data DIR [--db URL] [FILTERS] [PAGING]\n"
    "\n"
    "Lists the stored archives, newest first.\n"
    "\n"
    "filters:\n"
    "  --uid U           the archives user U uploaded\n"
    "  --search TEXT     TEXT in the archive's name\n"
    "sort keys: storedAt (default), name, size, uid\n";

const char* const kAuditUsage =
    "usage: zentu-backend audit --data DIR [--db URL] [FILTERS] [PAGING]\n"
    "\n"
    "Lists the audit log, newest first: every change made through the\n"
    "console, the admin API or these commands, with its time, operator,\n"
    "action, target and source address.\n"
    "\n"
    "filters:\n"
    "  --operator NAME   the changes of one operator\n"
    "  --action A        one action (task.add, task.cancel, object.delete, ...)\n"
    "  --search TEXT     TEXT in the operator, action, target, detail or address\n"
    "sort keys: id (default)\n";

// Returns a new string, so each command keeps it in a static variable before taking c_str(); the
// pointer into a temporary would dangle by the time runList() prints it.
std::string usageWithPaging(const char* usage)
{
    return std::string(usage) + kPagingHelp;
}

// What a failure means first, the component's own text beside it.
std::string taskOutcome(const Json& t)
{
    // The state picks the form of the text, and each branch reads only the members that belong to
    // its state.
    const std::string state = text(t["state"]);
    if (state == "done")
        return t["objectStored"].get<bool>() ? text(t["url"]) : text(t["url"]) + " (archive deleted)";
    if (state == "failed") {
        // With meaning M, status 403 and reason R the cell reads "M (status 403: R)". Without a
        // status it is "M (R)", and with neither just "M".
        std::string out = text(t["meaning"]);
        if (!t["status"].is_null())
            out += " (status " + text(t["status"]) + ": " + text(t["reason"]) + ")";
        else if (!text(t["reason"]).empty())
            out += " (" + text(t["reason"]) + ")";
        return out;
    }
    // A cancelled task gets an empty cell, as the STATE column already says it all.
    if (state != "pending")
        return std::string();
    // Where a pending task stands, from what the back end has seen of it.
    std::string out;
    // The furthest stage is tested first: a running upload says more than a listing, and a listing
    // more than waiting. The percentage is added only when it is a number, as in "uploading: P,
    // 40%".
    if (t["upload"].is_object())
        out = "uploading: " + text(t["upload"]["progress"]) +
              (t["upload"]["percent"].is_number() ? ", " + text(t["upload"]["percent"]) + "%" : std::string());
    else if (text(t["live"]) == "listed")
        out = "listed by the client at " + timeOfMillis(t["listedAtMs"]);
    else
        out = "waiting for the client";
    // A client without a recorded poll counts as seen at 0.
    const int64_t seen = t["clientLastSeenMs"].is_number() ? t["clientLastSeenMs"].get<int64_t>() : 0;
    // Added to whichever stage was found above. With `seen` at 0 the difference is the whole clock
    // value, so the test holds and the "never seen" text is chosen; a client seen within the
    // window adds nothing.
    if (nowMillis() - seen > kOnlineWithinMs)
        out += seen > 0 ? "; client not seen since " + timeOfMillis(t["clientLastSeenMs"]) : "; its client was never seen";
    return out;
}

} // namespace

int runTasks(const Args& args, std::ostream& out, std::ostream& err)
{
    // Built on the first call and kept until the program ends, so the pointer stored in `command`
    // stays valid.
    static const std::string usage = usageWithPaging(kTasksUsage);
    // Option and parameter names may differ: --task-id is sent as "taskId" and --search as "q".
    // The seven cells follow the seven headers, with taskOutcome() filling OUTCOME.
    const ListCommand command{usage.c_str(),
                              {{"--uid", "uid"}, {"--state", "state"}, {"--task-id", "taskId"}, {"--search", "q"}},
                              listTasks,
                              {"LOGID", "TASKID", "UID", "SIZE", "STATE", "OUTCOME", "CREATED"},
                              [](const Json& t) {
                                  return std::vector<std::string>{text(t["logId"]), text(t["taskId"]), text(t["uid"]),
                                                                  text(t["size"]), text(t["state"]), taskOutcome(t),
                                                                  timeOf(t["createdAt"])};
                              }};
    return runList(command, args, out, err);
}

int runUploads(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = usageWithPaging(kUploadsUsage);
    // The percentage is the one cell tested for null here, so that an unknown share shows as "-"
    // and not as an empty cell.
    const ListCommand command{
        usage.c_str(),
        {{"--uid", "uid"}, {"--state", "state"}, {"--search", "q"}},
        listUploads,
        {"UPLOADID", "LOGID", "TASKID", "NAME", "STATE", "PARTS", "BYTES", "%", "RATE B/S", "PROGRESS", "LAST PART"},
        [](const Json& j) {
            // A complete upload shows the size of the whole object, any other the bytes received
            // so far.
            const int64_t bytes = j["state"] == "complete" ? j["size"].get<int64_t>() : j["bytesReceived"].get<int64_t>();
            return std::vector<std::string>{text(j["uploadId"]), text(j["logId"]), text(j["taskId"]), text(j["name"]),
                                            text(j["state"]), text(j["partsReceived"]), std::to_string(bytes),
                                            j["percent"].is_null() ? "-" : text(j["percent"]),
                                            text(j["bytesPerSecond"]), text(j["progress"]), timeOf(j["lastPartAt"])};
        }};
    return runList(command, args, out, err);
}

int runReports(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = usageWithPaging(kReportsUsage);
    const ListCommand command{
        usage.c_str(),
        {{"--uid", "uid"}, {"--kind", "kind"}, {"--log-id", "logId"}, {"--search", "q"}},
        listReports,
        {"#", "RECEIVED", "KIND", "CODE", "LOGID", "UID", "URL / REASON", "FILE", "MESSAGE"},
        [](const Json& r) {
            // One column serves both kinds of request: a report shows its URL, a failure its
            // reason. When the reason has a known meaning, that goes first, as in "meaning
            // (reason)".
            std::string what = text(r["kind"]) == "report" ? text(r["url"]) : text(r["reason"]);
            if (text(r["kind"]) == "fail" && !text(r["meaning"]).empty())
                what = text(r["meaning"]) + " (" + what + ")";
            return std::vector<std::string>{text(r["id"]), timeOfMillis(r["receivedAtMs"]), text(r["kind"]),
                                            text(r["code"]), text(r["logId"]), text(r["uid"]), what, text(r["file"]),
                                            text(r["message"])};
        }};
    return runList(command, args, out, err);
}

int runClients(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = usageWithPaging(kClientsUsage);
    // listClients() needs the current time as well, so a small function supplies it and gives the
    // call the shape that ListCommand expects.
    const ListCommand command{
        usage.c_str(),
        {{"--uid", "uid"}, {"--online", "online"}},
        [](BackendDb& db, const ListParams& p) { return listClients(db, p, nowMillis()); },
        {"UID", "LAST POLL", "POLLS", "ONLINE", "APPLICATION IDS"},
        [](const Json& h) {
            // Joins the host's application ids into one cell, such as "a, b"; a host with none
            // gets an empty cell.
            std::string apps;
            for (const Json& a : h["apps"])
                apps += (apps.empty() ? "" : ", ") + text(a["appId"]);
            return std::vector<std::string>{text(h["uid"]), timeOfMillis(h["lastPollMs"]), text(h["polls"]),
                                            h["online"].get<bool>() ? "online" : "offline", apps};
        }};
    return runList(command, args, out, err);
}

int runObjects(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = usageWithPaging(kObjectsUsage);
    // A record without a SHA-256 shows an empty cell, since text() turns null into an empty
    // string.
    const ListCommand command{usage.c_str(),
                              {{"--uid", "uid"}, {"--search", "q"}},
                              listObjects,
                              {"NAME", "UID", "SIZE", "SHA-256", "STORED"},
                              [](const Json& o) {
                                  return std::vector<std::string>{text(o["name"]), text(o["uid"]), text(o["size"]),
                                                                  text(o["sha256"]), timeOf(o["storedAt"])};
                              }};
    return runList(command, args, out, err);
}

int runAudit(const Args& args, std::ostream& out, std::ostream& err)
{
    static const std::string usage = usageWithPaging(kAuditUsage);
    // The --operator value goes on unchanged, so changes made with these commands are asked for by
    // the full name, such as "cli:root".
    const ListCommand command{usage.c_str(),
                              {{"--operator", "operator"}, {"--action", "action"}, {"--search", "q"}},
                              listAudit,
                              {"#", "TIME", "OPERATOR", "ROLE", "ACTION", "TARGET", "FROM", "DETAIL"},
                              [](const Json& a) {
                                  return std::vector<std::string>{text(a["id"]), timeOfMillis(a["atMs"]),
                                                                  text(a["operator"]), text(a["role"]),
                                                                  text(a["action"]), text(a["target"]),
                                                                  text(a["address"]), text(a["detail"])};
                              }};
    return runList(command, args, out, err);
}

} // namespace zb
