#include "console/adminactions.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "state/db.h"
#include "objects/objectstore.h"
#include "views/recordjson.h"
#include "protocol/requestdata.h"
#include "base/textutil.h"
#include "console/zipentries.h"

#include <limits>

namespace zb {

namespace {

constexpr int64_t kMaxRetentionDays = 10 * 365;

ApiResult answer(int status, Json body)
{
    return ApiResult{status, std::move(body)};
}

ApiResult error(int status, const std::string& message)
{
    return ApiResult{status, Json{{"error", message}}};
}

bool parseLogId(const std::string& text, int64_t* logId)
{
    uint64_t value = 0;
    if (!parseUnsigned(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &value) || value == 0)
        return false;
    *logId = static_cast<int64_t>(value);
    return true;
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

int64_t retentionDays(BackendDb& db)
{
    uint64_t days = 0;
    parseUnsigned(db.setting(AdminActions::kRetentionKey, "0"), kMaxRetentionDays, &days);
    return static_cast<int64_t>(days);
}

constexpr size_t kMaxListedEntries = 10000;
// The entry list's answer, names escaped as JSON (a control character is six bytes).
constexpr size_t kMaxEntriesAnswerBytes = 4 * 1024 * 1024;

bool isOperatorName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '@';
        if (!ok)
            return false;
    }
    return name != "admin";
}

} // namespace

int roleRank(const std::string& role)
{
    if (role == "viewer")
        return 0;
    if (role == "operator")
        return 1;
    if (role == "admin")
        return 2;
    return -1;
}

AdminActions::AdminActions(BackendDb& db, ObjectStore* store, std::mutex& completeLock, std::function<void()> pushed)
    : m_db(db)
    , m_store(store)
    , m_completeLock(completeLock)
    , m_pushed(std::move(pushed))
{
}

void AdminActions::audit(const Actor& actor, const std::string& action, const std::string& target,
                         const std::string& detail)
{
    AuditRecord r;
    r.atMs = nowMillis();
    r.actor = actor.name;
    r.role = actor.role;
    r.action = action;
    r.target = target;
    r.address = actor.address;
    r.detail = detail;
    m_db.addAudit(r);
    if (m_note)
        m_note("console: " + escapeForLog(actor.name, 64) + " " + action + " " + escapeForLog(target, 200) +
               (detail.empty() ? "" : " (" + escapeForLog(detail, 200) + ")"));
}

bool AdminActions::pushCollect(const std::string& uid, int64_t logId, int64_t* seq)
{
    if (!m_db.addPush(uid, kCollectorAppId, collectPushText(logId), nowSeconds(), seq))
        return false;
    if (m_pushed)
        m_pushed();
    return true;
}

ApiResult AdminActions::addTask(const Actor& actor, const Json& body)
{
    std::string problem;
    uint64_t uid = 0;
    uint64_t size = 0;
    if (!body.is_object())
        return error(400, "the body must be a JSON object");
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
    if (!m_db.addTask(taskId, std::to_string(uid), files, static_cast<int64_t>(size), &logId) ||
        !m_db.findTask(logId, &task))
        return error(500, "cannot store the task");
    int64_t seq = 0;
    if (push && !pushCollect(task.uid, logId, &seq))
        return error(500, "the task is stored, but the push message is not");
    Json j = taskJson(task);
    j["pushed"] = push;
    if (push)
        j["seq"] = seq;
    audit(actor, "task.add", std::to_string(logId), "uid " + task.uid);
    return answer(201, j);
}

ApiResult AdminActions::pushTask(const Actor& actor, const std::string& logIdText)
{
    int64_t logId = 0;
    TaskRecord task;
    if (!parseLogId(logIdText, &logId) || !m_db.findTask(logId, &task))
        return error(404, "no such task");
    if (task.state != "pending")
        return error(409, "the task is " + task.state + ", not pending");
    int64_t seq = 0;
    if (!pushCollect(task.uid, logId, &seq))
        return error(500, "cannot store the push message");
    audit(actor, "task.push", std::to_string(logId), "uid " + task.uid);
    return answer(200, Json{{"logId", std::to_string(logId)}, {"uid", task.uid}, {"appId", kCollectorAppId},
                            {"seq", seq}});
}

ApiResult AdminActions::cancelTask(const Actor& actor, const std::string& logIdText)
{
    int64_t logId = 0;
    if (!parseLogId(logIdText, &logId))
        return error(404, "no such task");
    switch (m_db.cancelTask(logId)) {
    case BackendDb::CancelResult::NoSuchTask:
        return error(404, "no such task");
    case BackendDb::CancelResult::NotPending:
        return error(409, "only a pending task can be cancelled");
    case BackendDb::CancelResult::Cancelled:
        break;
    }
    TaskRecord task;
    m_db.findTask(logId, &task);
    audit(actor, "task.cancel", std::to_string(logId), "uid " + task.uid);
    return answer(200, taskJson(task));
}

ApiResult AdminActions::deleteObject(const Actor& actor, const std::string& name)
{
    ObjectRecord object;
    if (!isValidObjectName(name) || !m_store)
        return error(404, "no such stored object");
    {
        std::lock_guard<std::mutex> guard(m_completeLock);
        if (!m_db.removeObject(name, &object))
            return error(404, "no such stored object");
        m_store->removeObject(object.fileName);
    }
    audit(actor, "object.delete", name, std::to_string(object.size) + " bytes");
    return answer(200, Json{{"deleted", name}, {"size", object.size}});
}

ApiResult AdminActions::entries(const std::string& name)
{
    ObjectRecord object;
    if (!isValidObjectName(name) || !m_store || !m_db.findObject(name, &object))
        return error(404, "no such stored object");
    const std::unique_ptr<ObjectReader> reader = m_store->openObject(object.fileName);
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
    Json list = Json::array();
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
        list.push_back(std::move(entry));
    }
    return answer(200, Json{{"name", name}, {"size", object.size}, {"totalEntries", listing.totalEntries},
                            {"zip64", listing.zip64}, {"truncated", truncated}, {"entries", list}});
}

ApiResult AdminActions::operators()
{
    Json items = Json::array();
    for (const OperatorRecord& op : m_db.listOperators())
        items.push_back(Json{{"name", op.name}, {"role", op.role}, {"createdAt", op.createdAt}});
    return answer(200, Json{{"items", items}, {"next", nullptr}});
}

ApiResult AdminActions::addOperator(const Actor& actor, const Json& body)
{
    if (!body.is_object())
        return error(400, "the body must be a JSON object");
    const std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
    const std::string role = body.contains("role") && body["role"].is_string() ? body["role"].get<std::string>() : "";
    if (!isOperatorName(name))
        return error(400, "\"name\" must be 1 to 64 of A-Z a-z 0-9 . _ - @ (and not \"admin\")");
    if (roleRank(role) < 0)
        return error(400, "\"role\" must be viewer, operator or admin");
    const std::string token = randomHex(32);
    if (token.empty())
        return error(500, "cannot make a token");
    const OperatorRecord op{name, role, sha256Hex(token), nowSeconds()};
    if (!m_db.addOperator(op))
        return error(409, "an operator named " + name + " exists already");
    audit(actor, "operator.add", name, role);
    return answer(201, Json{{"name", name}, {"role", role}, {"createdAt", op.createdAt}, {"token", token}});
}

ApiResult AdminActions::removeOperator(const Actor& actor, const std::string& name)
{
    if (!m_db.removeOperator(name))
        return error(404, "no such operator");
    audit(actor, "operator.remove", name);
    return answer(200, Json{{"removed", name}});
}

ApiResult AdminActions::retention()
{
    return answer(200, Json{{"days", retentionDays(m_db)}});
}

ApiResult AdminActions::setRetention(const Actor& actor, const Json& body)
{
    std::string problem;
    uint64_t days = 0;
    if (!body.is_object())
        return error(400, "the body must be a JSON object");
    if (!body.contains("days") || !readCount(body, "days", kMaxRetentionDays, &days, &problem))
        return error(400, problem.empty() ? "\"days\" is needed (0: keep everything)" : problem);
    if (!m_db.setSetting(kRetentionKey, std::to_string(days)))
        return error(500, "cannot store the setting");
    audit(actor, "retention.set", "retention", std::to_string(days) + " days");
    return answer(200, Json{{"days", days}});
}

ApiResult AdminActions::applyRetention(const Actor& actor)
{
    const RetentionRun run = runRetention();
    audit(actor, "retention.apply", "retention",
          std::to_string(run.objects.size()) + " archives, " + std::to_string(run.uploads.size()) + " uploads");
    return answer(200, Json{{"days", run.days}, {"deletedObjects", run.objects}, {"deletedUploads", run.uploads}});
}

AdminActions::RetentionRun AdminActions::runRetention()
{
    RetentionRun run;
    run.days = retentionDays(m_db);
    if (run.days == 0 || !m_store)
        return run;
    const int64_t cutoff = nowSeconds() - run.days * 86400;
    std::lock_guard<std::mutex> guard(m_completeLock);
    for (const std::string& name : m_db.objectsStoredBefore(cutoff)) {
        ObjectRecord object;
        if (m_db.removeObject(name, &object)) {
            m_store->removeObject(object.fileName);
            run.objects.push_back(name);
        }
    }
    for (const std::string& id : m_db.incompleteUploadsCreatedBefore(cutoff)) {
        UploadRecord upload;
        if (!m_db.findUpload(id, &upload))
            continue;
        m_store->dropUpload(upload, false);
        m_db.removeUpload(id);
        run.uploads.push_back(id);
    }
    if (m_note && (!run.objects.empty() || !run.uploads.empty()))
        m_note("retention: deleted " + std::to_string(run.objects.size()) + " stored archives and " +
               std::to_string(run.uploads.size()) + " incomplete uploads older than " + std::to_string(run.days) +
               " days");
    // The audit log is kept as long as the archives are.
    m_db.removeAuditBefore(nowMillis() - run.days * 86400 * 1000);
    return run;
}

} // namespace zb
