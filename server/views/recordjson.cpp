/*
 * Turns database records into the JSON shown to operators, and works out what the records do not
 * hold themselves: an upload's task, its progress, its rate and whether a client is online.
 * uploadListJson() ties the upload parts together: it reads tasks and part times once, then for
 * each upload finds the percentage and the task and passes both to uploadJson(). The other
 * builders mostly copy one record field by field.
 */
#include "views/recordjson.h"

#include "views/failurereason.h"
#include "objects/objectstore.h"

#include <algorithm>

namespace zb {

std::string collectPushText(int64_t logId)
{
    return jsonText(Json{{"type", "collect"}, {"logId", std::to_string(logId)}});
}

namespace {

// The component's file-safe form of a taskId in archive and lock names.
std::string fileSafe(const std::string& taskId)
{
    // Works byte by byte: "a/b c" becomes "a_b_c", and a character of three UTF-8 bytes becomes
    // three underscores.
    std::string out = taskId;
    for (char& c : out) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok)
            c = '_';
    }
    return out;
}

// The length test must come first, as it keeps rest[14] and the compare position in range. The
// shortest accepted tail has 18 characters, which leaves the machine id empty.
bool hasArchiveTail(const std::string& rest)
{
    // "<14 digits>_<machine id>.7z"
    if (rest.size() < 14 + 1 + 3 || rest.compare(rest.size() - 3, 3, ".7z") != 0 || rest[14] != '_')
        return false;
    return std::all_of(rest.begin(), rest.begin() + 14, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// A done task whose report names the object is its task, whatever came
// later; otherwise the newest task of the user whose taskId the archive's
// name begins with (two tasks may share a taskId).
int64_t taskOfUpload(const UploadRecord& upload, const std::vector<TaskRecord>& tasks)
{
    // Stays 0 when nothing matches. Only a higher logId replaces it, so the order of the tasks
    // does not matter to the match by name.
    int64_t byName = 0;
    for (const TaskRecord& t : tasks) {
        if (t.uid != upload.uid)
            continue;
        if (t.state == "done" && objectNameOfUrl(t.url) == upload.name)
            return t.logId;
        // The tail check keeps task "7" from claiming an archive of task "7_1": after the prefix
        // "7_" the rest begins "1_2024...", which is not 14 digits and an underscore.
        const std::string prefix = fileSafe(t.taskId) + "_";
        if (t.logId > byName && upload.name.compare(0, prefix.size(), prefix) == 0 &&
            hasArchiveTail(upload.name.substr(prefix.size())))
            byName = t.logId;
    }
    return byName;
}

Json taskJson(const TaskRecord& t)
{
    Json j;
    // Written as text, like the size below, because JavaScript readers keep whole numbers exact
    // only up to 2^53.
    j["logId"] = std::to_string(t.logId);
    j["taskId"] = t.taskId;
    j["uid"] = t.uid;
    j["size"] = std::to_string(t.size);
    j["file"] = t.file;
    j["state"] = t.state;
    j["url"] = t.url;
    j["reason"] = t.reason;
    const FailureMeaning failure = describeFailure(t.reason);
    // Null unless the task failed for a reason in the table. The state has to be tested too, since
    // the reason is looked up for tasks in every state.
    j["status"] = t.state == "failed" && failure.status >= 0 ? Json(failure.status) : Json(nullptr);
    j["meaning"] = t.state == "failed" ? failure.meaning : std::string();
    j["object"] = t.state == "done" ? objectNameOfUrl(t.url) : std::string();
    j["createdAt"] = t.createdAt;
    j["updatedAt"] = t.updatedAt;
    return j;
}

std::string uploadProgressText(const UploadRecord& u)
{
    if (u.state == "complete")
        return "stored, " + std::to_string(u.partCount) + " parts, " + std::to_string(u.size) + " bytes";
    std::string run;
    // No unbroken run can mean two things: nothing has arrived, or later parts came before part 0.
    // partsReceived tells them apart.
    if (u.contiguousParts == 0)
        run = u.partsReceived == 0 ? "no part yet" : "part 0 missing";
    else if (u.contiguousParts == 1)
        run = "part 0";
    else
        run = "parts 0.." + std::to_string(u.contiguousParts - 1) + " unbroken";
    return "receiving, " + run + ", " + std::to_string(u.bytesReceived) + " bytes so far";
}

int uploadPercent(const UploadRecord& u, const std::vector<PartRecord>& parts)
{
    if (u.state == "complete")
        return 100;
    for (const PartRecord& p : parts) {
        // The first short part is taken as the last one. If part 4 has 524288 bytes, the total is
        // 4 * 2097152 + 524288 = 8912896; with two full parts also received, 4718592 bytes have
        // arrived, which gives 52. While only full parts are there, the answer is -1.
        if (p.size < ObjectStore::kPartSize) {
            const int64_t total = p.number * ObjectStore::kPartSize + p.size;
            // An empty part 0 makes the total 0, so this test also prevents a division by zero.
            return total <= 0 ? -1 : static_cast<int>(std::min<int64_t>(100, u.bytesReceived * 100 / total));
        }
    }
    return -1;
}

int64_t uploadRate(const UploadRecord& u, int64_t lastPartAt)
{
    if (u.partsReceived == 0 || lastPartAt <= 0)
        return 0;
    const int64_t bytes = u.state == "complete" ? u.size : u.bytesReceived;
    // The span counts as at least one second, so a part that arrives in the second the upload was
    // created does not divide by zero.
    return bytes / std::max<int64_t>(1, lastPartAt - u.createdAt);
}

Json uploadJson(const UploadRecord& u, int64_t lastPartAt, const TaskRecord* task, int percent)
{
    Json j;
    j["uploadId"] = u.uploadId;
    j["name"] = u.name;
    j["uid"] = u.uid;
    j["logId"] = task ? std::to_string(task->logId) : std::string();
    j["taskId"] = task ? task->taskId : std::string();
    j["state"] = u.state;
    j["partsReceived"] = u.partsReceived;
    j["bytesReceived"] = u.bytesReceived;
    j["contiguousParts"] = u.contiguousParts;
    j["partCount"] = u.partCount;
    j["size"] = u.size;
    j["progress"] = uploadProgressText(u);
    j["percent"] = percent >= 0 ? Json(percent) : Json(nullptr);
    j["bytesPerSecond"] = uploadRate(u, lastPartAt);
    j["lastPartAt"] = lastPartAt;
    j["createdAt"] = u.createdAt;
    j["updatedAt"] = u.updatedAt;
    return j;
}

Json uploadListJson(BackendDb& db)
{
    const std::vector<TaskRecord> tasks = db.listTasks();
    const auto lastParts = db.lastPartTimes();
    Json list = Json::array();
    for (const UploadRecord& u : db.listUploads()) {
        // Stays 0 for an upload without parts, which uploadRate() turns into a rate of 0.
        int64_t lastPartAt = 0;
        for (const auto& p : lastParts) {
            if (p.first == u.uploadId)
                lastPartAt = p.second;
        }
        // The part list is fetched only for unfinished uploads, because uploadPercent() answers
        // 100 for a complete one without looking at it.
        const int percent = uploadPercent(u, u.state == "complete" ? std::vector<PartRecord>() : db.parts(u.uploadId));
        const int64_t logId = taskOfUpload(u, tasks);
        const auto task = std::find_if(tasks.begin(), tasks.end(), [logId](const TaskRecord& t) { return t.logId == logId; });
        // The pointer refers into `tasks`, which must stay unchanged while uploadJson() uses it.
        list.push_back(uploadJson(u, lastPartAt, task == tasks.end() ? nullptr : &*task, percent));
    }
    return list;
}

Json reportJson(const ReportRecord& r)
{
    Json j;
    j["id"] = r.id;
    j["kind"] = r.kind;
    j["receivedAtMs"] = r.receivedAtMs;
    j["code"] = r.code;
    j["message"] = r.message;
    j["data"] = r.data;
    j["uid"] = r.uid;
    j["url"] = r.url;
    j["logId"] = r.logId;
    j["file"] = r.file;
    j["reason"] = r.reason;
    // Only "fail" reports have these two members at all, whereas taskJson() always writes them.
    if (r.kind == "fail") {
        const FailureMeaning failure = describeFailure(r.reason);
        j["status"] = failure.status >= 0 ? Json(failure.status) : Json(nullptr);
        j["meaning"] = failure.meaning;
    }
    return j;
}

Json clientJson(const ClientRecord& c, int64_t nowMs)
{
    Json j;
    j["uid"] = c.uid;
    j["appId"] = c.appId;
    j["lastPollMs"] = c.lastPollMs;
    j["polls"] = c.polls;
    // A poll exactly 90 seconds old still counts as online.
    j["online"] = nowMs - c.lastPollMs <= kOnlineWithinMs;
    return j;
}

Json objectJson(const ObjectRecord& o)
{
    Json j;
    j["name"] = o.name;
    j["size"] = o.size;
    j["sha256"] = o.sha256;
    j["uploadId"] = o.uploadId;
    j["storedAt"] = o.storedAt;
    return j;
}

Json hostJson(const HostRecord& h, int64_t nowMs)
{
    Json apps = Json::array();
    // The same nowMs is used for the host and its apps, so their online flags are judged at one
    // moment.
    for (const ClientRecord& c : h.apps)
        apps.push_back(clientJson(c, nowMs));
    Json j;
    j["uid"] = h.uid;
    j["lastPollMs"] = h.lastPollMs;
    j["polls"] = h.polls;
    j["online"] = nowMs - h.lastPollMs <= kOnlineWithinMs;
    j["apps"] = std::move(apps);
    return j;
}

Json auditJson(const AuditRecord& r)
{
    Json j;
    j["id"] = r.id;
    j["atMs"] = r.atMs;
    // The member is called "operator" in the JSON but `actor` in the record, as the former is a
    // C++ keyword.
    j["operator"] = r.actor;
    j["role"] = r.role;
    j["action"] = r.action;
    j["target"] = r.target;
    j["address"] = r.address;
    j["detail"] = r.detail;
    return j;
}

} // namespace zb
