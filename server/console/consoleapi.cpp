#include "console/consoleapi.h"

#include "protocol/backendcontext.h"
#include "base/clock.h"
#include "console/consoleassets.h"
#include "base/crypto.h"
#include "state/db.h"
#include "objects/objectstore.h"
#include "protocol/pushhub.h"
#include "views/recordjson.h"
#include "protocol/requestlog.h"
#include "base/textutil.h"
#include "console/zipentries.h"

#include <limits>

namespace zb {

namespace {

constexpr size_t kMaxListedEntries = 10000;
// The entry list's answer, names escaped as JSON (a control character is six bytes).
constexpr size_t kMaxEntriesAnswerBytes = 4 * 1024 * 1024;
constexpr int64_t kMaxRetentionDays = 10 * 365;

// The page may run only its own script and style and talk only to its own
// origin; nothing inline, nothing from elsewhere, no framing.
const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

AdminAnswer json(int status, const Json& body)
{
    AdminAnswer a;
    a.status = status;
    a.body = jsonText(body) + "\n";
    return a;
}

AdminAnswer error(int status, const std::string& message)
{
    return json(status, Json{{"error", message}});
}

std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

bool parseLogId(const std::string& text, int64_t* logId)
{
    uint64_t value = 0;
    if (!parseUnsigned(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &value) || value == 0)
        return false;
    *logId = static_cast<int64_t>(value);
    return true;
}

std::string queryValue(const AdminRequest& request, const char* name)
{
    const auto it = request.query.find(name);
    return it == request.query.end() ? std::string() : it->second;
}

// A JSON member that may come as a number or as decimal text.
bool readCount(const Json& body, const char* name, uint64_t max, uint64_t* out, std::string* problem)
{
    if (!body.contains(name))
        return true;
    const Json& v = body[name];
    if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
        *out = v.get<uint64_t>();
        return true;
    }
    if (v.is_string() && parseUnsigned(v.get<std::string>(), max, out))
        return true;
    *problem = std::string("\"") + name + "\" must be a whole number from 0 to " + std::to_string(max);
    return false;
}

bool readBody(const AdminRequest& request, Json* body, std::string* problem)
{
    if (!parseJsonText(request.body, 1 << 20, 32, body, problem) || !body->is_object()) {
        if (problem->empty())
            *problem = "the body must be a JSON object";
        return false;
    }
    return true;
}

} // namespace

ConsoleApi::ConsoleApi(BackendContext& ctx, std::string adminToken)
    : m_ctx(ctx)
    , m_token(std::move(adminToken))
{
}

bool ConsoleApi::authorized(const AdminRequest& request) const
{
    static const std::string kScheme = "Bearer ";
    const std::string& header = request.authorization;
    if (m_token.empty() || header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    // Hashing first makes the comparison's time independent of the length
    // of what was sent, as well as of where it differs.
    return constantTimeEqual(sha256Hex(header.substr(kScheme.size())), sha256Hex(m_token));
}

AdminAnswer ConsoleApi::handle(const AdminRequest& request)
{
    AdminAnswer answer;
    const std::vector<std::string> parts = splitPath(request.path);
    if (parts.empty() || parts[0] != "api") {
        const ConsoleAsset* asset = request.method == "GET" ? findConsoleAsset(request.path) : nullptr;
        if (!asset) {
            answer = error(404, "no such page");
        } else {
            answer.contentType = asset->contentType;
            answer.body = asset->text;
        }
    } else if (!authorized(request)) {
        answer = error(401, "an admin token is needed: Authorization: Bearer <token>");
        answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zentu console\"");
    } else {
        answer = route(request, parts);
    }
    answer.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

AdminAnswer ConsoleApi::route(const AdminRequest& request, const std::vector<std::string>& parts)
{
    const std::string& method = request.method;
    const size_t n = parts.size();
    const std::string what = n > 1 ? parts[1] : std::string();
    if (what == "tasks") {
        if (n == 2 && method == "GET")
            return listTasks(request);
        if (n == 2 && method == "POST")
            return createTask(request);
        if (n == 4 && method == "POST" && parts[3] == "push")
            return pushTask(parts[2]);
        if (n == 4 && method == "POST" && parts[3] == "cancel")
            return cancelTask(parts[2]);
    } else if (what == "uploads" && n == 2 && method == "GET") {
        return listUploads();
    } else if (what == "objects") {
        if (n == 2 && method == "GET")
            return listObjects();
        if (n == 3 && method == "GET")
            return downloadObject(parts[2]);
        if (n == 4 && method == "POST" && parts[3] == "delete")
            return deleteObject(parts[2]);
        if (n == 4 && method == "GET" && parts[3] == "entries")
            return objectEntries(parts[2]);
    } else if (what == "reports" && n == 2 && method == "GET") {
        return listReports();
    } else if (what == "clients" && n == 2 && method == "GET") {
        return listClients();
    } else if (what == "retention") {
        if (n == 2 && method == "GET")
            return retention();
        if (n == 2 && method == "POST")
            return setRetention(request);
        if (n == 3 && method == "POST" && parts[2] == "run")
            return runRetention();
    }
    return error(404, "no such route: " + method + " " + escapeForLog(request.path, 200));
}

AdminAnswer ConsoleApi::listTasks(const AdminRequest& request)
{
    const std::string uid = queryValue(request, "uid");
    const std::string state = queryValue(request, "state");
    const std::string taskId = queryValue(request, "taskId");
    Json list = Json::array();
    for (const TaskRecord& t : m_ctx.db.listTasks()) {
        if ((uid.empty() || t.uid == uid) && (state.empty() || t.state == state) &&
            (taskId.empty() || t.taskId == taskId))
            list.push_back(taskJson(t));
    }
    return json(200, list);
}

bool ConsoleApi::pushCollect(const std::string& uid, int64_t logId, int64_t* seq)
{
    if (!m_ctx.db.addPush(uid, kCollectorAppId, collectPushText(logId), nowSeconds(), seq))
        return false;
    m_ctx.hub.notifyPushed();
    return true;
}

AdminAnswer ConsoleApi::createTask(const AdminRequest& request)
{
    Json body;
    std::string problem;
    if (!readBody(request, &body, &problem))
        return error(400, problem);
    uint64_t uid = 0;
    uint64_t size = 0;
    if (!body.contains("uid") || !readCount(body, "uid", std::numeric_limits<uint64_t>::max(), &uid, &problem) ||
        uid == 0)
        return error(400, problem.empty() ? "\"uid\" must be a user id from 1 to 18446744073709551615" : problem);
    if (!readCount(body, "size", std::numeric_limits<int>::max(), &size, &problem))
        return error(400, problem);
    if (!body.contains("files") || !body["files"].is_array())
        return error(400, "\"files\" must be an array of file descriptions");
    const std::string files = jsonText(body["files"]);
    if (!validateFileDescriptions(files, &problem))
        return error(400, "\"files\": " + problem);
    std::string taskId = randomAlnum(20);
    if (body.contains("taskId")) {
        if (!body["taskId"].is_string() || !isAcceptableTaskId(body["taskId"].get<std::string>()))
            return error(400, "\"taskId\" must be 1 to 256 bytes of UTF-8 text");
        taskId = body["taskId"].get<std::string>();
    }
    const bool push = !body.contains("push") || (body["push"].is_boolean() && body["push"].get<bool>());
    int64_t logId = 0;
    TaskRecord task;
    if (!m_ctx.db.addTask(taskId, std::to_string(uid), files, static_cast<int64_t>(size), &logId) ||
        !m_ctx.db.findTask(logId, &task))
        return error(500, "cannot store the task");
    int64_t seq = 0;
    if (push && !pushCollect(task.uid, logId, &seq))
        return error(500, "the task is stored, but the push message is not");
    Json answer = taskJson(task);
    answer["pushed"] = push;
    if (push)
        answer["seq"] = seq;
    m_ctx.log.note("console: task " + std::to_string(logId) + " added for uid " + task.uid);
    return json(201, answer);
}

AdminAnswer ConsoleApi::pushTask(const std::string& logIdText)
{
    int64_t logId = 0;
    TaskRecord task;
    if (!parseLogId(logIdText, &logId) || !m_ctx.db.findTask(logId, &task))
        return error(404, "no such task");
    if (task.state != "pending")
        return error(409, "the task is " + task.state + ", not pending");
    int64_t seq = 0;
    if (!pushCollect(task.uid, logId, &seq))
        return error(500, "cannot store the push message");
    return json(200, Json{{"logId", std::to_string(logId)}, {"uid", task.uid}, {"appId", kCollectorAppId},
                          {"seq", seq}});
}

AdminAnswer ConsoleApi::cancelTask(const std::string& logIdText)
{
    int64_t logId = 0;
    if (!parseLogId(logIdText, &logId))
        return error(404, "no such task");
    switch (m_ctx.db.cancelTask(logId)) {
    case BackendDb::CancelResult::NoSuchTask:
        return error(404, "no such task");
    case BackendDb::CancelResult::NotPending:
        return error(409, "only a pending task can be cancelled");
    case BackendDb::CancelResult::Cancelled:
        break;
    }
    TaskRecord task;
    m_ctx.db.findTask(logId, &task);
    m_ctx.log.note("console: task " + std::to_string(logId) + " cancelled");
    return json(200, taskJson(task));
}

AdminAnswer ConsoleApi::listUploads()
{
    const Json list = uploadListJson(m_ctx.db);
    return json(200, list);
}

AdminAnswer ConsoleApi::listObjects()
{
    Json list = Json::array();
    for (const ObjectRecord& o : m_ctx.db.listObjects())
        list.push_back(objectJson(o));
    return json(200, list);
}

AdminAnswer ConsoleApi::downloadObject(const std::string& name)
{
    ObjectRecord object;
    if (!isValidObjectName(name) || !m_ctx.db.findObject(name, &object))
        return error(404, "no such stored object");
    AdminAnswer a;
    a.object = m_ctx.store.openObject(object.fileName);
    if (!a.object)
        return error(500, "the stored object cannot be read");
    a.contentType = "application/zip";
    a.objectSize = object.size;
    a.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    a.headers.emplace_back("X-Content-SHA256", object.sha256);
    return a;
}

AdminAnswer ConsoleApi::objectEntries(const std::string& name)
{
    ObjectRecord object;
    if (!isValidObjectName(name) || !m_ctx.db.findObject(name, &object))
        return error(404, "no such stored object");
    const std::unique_ptr<ObjectReader> reader = m_ctx.store.openObject(object.fileName);
    if (!reader)
        return error(500, "the stored object cannot be read");
    const ZipRead read = [&reader](uint64_t offset, char* buffer, size_t length) {
        return reader->read(static_cast<int64_t>(offset), buffer, length);
    };
    ZipListing listing;
    std::string problem;
    if (!readZipListing(read, static_cast<uint64_t>(object.size), kMaxListedEntries, &listing, &problem))
        return error(422, problem);
    // The answer is bounded whatever the archive holds: names are cut (and
    // say so), and entries stop once the answer reaches its size.
    Json entries = Json::array();
    size_t answerBytes = 0;
    bool truncated = listing.entries.size() < listing.totalEntries;
    for (const ZipEntry& e : listing.entries) {
        Json entry{{"name", e.name}, {"size", e.size}, {"compressedSize", e.compressedSize},
                   {"method", e.method == 0 ? "stored" : e.method == 8 ? "deflate" : std::to_string(e.method)},
                   {"crc32", e.crc32}, {"modified", e.modified}, {"folder", e.isFolder}};
        if (e.nameCut) {
            entry["nameCut"] = true;
            entry["nameLength"] = e.nameLength;
        }
        const size_t entryBytes = jsonText(entry).size() + 1;
        if (answerBytes + entryBytes > kMaxEntriesAnswerBytes) {
            truncated = true;
            break;
        }
        answerBytes += entryBytes;
        entries.push_back(std::move(entry));
    }
    return json(200, Json{{"name", name}, {"size", object.size}, {"totalEntries", listing.totalEntries},
                          {"zip64", listing.zip64}, {"truncated", truncated}, {"entries", entries}});
}

AdminAnswer ConsoleApi::deleteObject(const std::string& name)
{
    ObjectRecord object;
    if (!isValidObjectName(name))
        return error(404, "no such stored object");
    std::lock_guard<std::mutex> guard(m_ctx.completeLock);
    if (!m_ctx.db.removeObject(name, &object))
        return error(404, "no such stored object");
    m_ctx.store.removeObject(object.fileName);
    m_ctx.log.note("console: stored object " + name + " deleted");
    return json(200, Json{{"deleted", name}, {"size", object.size}});
}

AdminAnswer ConsoleApi::listReports()
{
    Json list = Json::array();
    for (const ReportRecord& r : m_ctx.db.listReports())
        list.push_back(reportJson(r));
    return json(200, list);
}

AdminAnswer ConsoleApi::listClients()
{
    const int64_t now = nowMillis();
    Json list = Json::array();
    m_ctx.hub.flushPolls(); // the polls of the last moment too
    for (const ClientRecord& c : m_ctx.db.listClients())
        list.push_back(clientJson(c, now));
    return json(200, list);
}

AdminAnswer ConsoleApi::retention()
{
    uint64_t days = 0;
    parseUnsigned(m_ctx.db.setting(kRetentionKey, "0"), kMaxRetentionDays, &days);
    return json(200, Json{{"days", days}});
}

AdminAnswer ConsoleApi::setRetention(const AdminRequest& request)
{
    Json body;
    std::string problem;
    uint64_t days = 0;
    if (!readBody(request, &body, &problem))
        return error(400, problem);
    if (!body.contains("days") || !readCount(body, "days", kMaxRetentionDays, &days, &problem))
        return error(400, problem.empty() ? "\"days\" is needed (0: keep everything)" : problem);
    if (!m_ctx.db.setSetting(kRetentionKey, std::to_string(days)))
        return error(500, "cannot store the setting");
    m_ctx.log.note("console: retention set to " + std::to_string(days) + " days");
    return json(200, Json{{"days", days}});
}

AdminAnswer ConsoleApi::runRetention()
{
    const RetentionRun run = applyRetention();
    return json(200, Json{{"days", run.days}, {"deletedObjects", run.objects}, {"deletedUploads", run.uploads}});
}

ConsoleApi::RetentionRun ConsoleApi::applyRetention()
{
    RetentionRun run;
    uint64_t days = 0;
    parseUnsigned(m_ctx.db.setting(kRetentionKey, "0"), kMaxRetentionDays, &days);
    run.days = static_cast<int64_t>(days);
    if (days == 0)
        return run;
    const int64_t cutoff = nowSeconds() - run.days * 86400;
    std::lock_guard<std::mutex> guard(m_ctx.completeLock);
    for (const std::string& name : m_ctx.db.objectsStoredBefore(cutoff)) {
        ObjectRecord object;
        if (m_ctx.db.removeObject(name, &object)) {
            m_ctx.store.removeObject(object.fileName);
            run.objects.push_back(name);
        }
    }
    for (const std::string& id : m_ctx.db.incompleteUploadsCreatedBefore(cutoff)) {
        UploadRecord upload;
        if (!m_ctx.db.findUpload(id, &upload))
            continue;
        m_ctx.store.dropUpload(upload, false);
        m_ctx.db.removeUpload(id);
        run.uploads.push_back(id);
    }
    if (!run.objects.empty() || !run.uploads.empty())
        m_ctx.log.note("retention: deleted " + std::to_string(run.objects.size()) + " stored archives and " +
                       std::to_string(run.uploads.size()) + " incomplete uploads older than " +
                       std::to_string(run.days) + " days");
    return run;
}

} // namespace zb
