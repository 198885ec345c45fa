// Collections: one request asks many users' clients for the same files.
// Each user gets an ordinary task (the component's protocol is unchanged)
// and a push; the collection is followed as one: counts of its users by
// where their task stands, a row per user, bulk cancel, an expiry after
// which unclaimed tasks end, and one download of every stored archive.
#include "console/adminactions.h"
#include "console/archivezip.h"
#include "console/listings.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/textutil.h"
#include "state/db.h"
#include "views/failurereason.h"
#include "views/recordjson.h"

#include <algorithm>
#include <limits>
#include <set>

namespace zb {

namespace {

constexpr size_t kMaxCollectionUsers = 100000;
constexpr int64_t kDefaultExpirySeconds = 7 * 86400;
constexpr int64_t kMaxExpirySeconds = 90 * 86400;
constexpr int64_t kMaxPolledWithinSeconds = 90 * 86400;

// Where a user's task stands, from what the back end has seen of it.
const char* const kStatuses[] = {"waiting", "listed", "uploading", "done", "failed", "cancelled", "expired"};

ApiResult error(int status, const std::string& message)
{
    return ApiResult{status, Json{{"error", message}}};
}

bool parseId(const std::string& text, int64_t* id)
{
    uint64_t value = 0;
    if (!parseUnsigned(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &value) || value == 0)
        return false;
    *id = static_cast<int64_t>(value);
    return true;
}

// A whole number from a JSON number or decimal text; `fallback` when absent.
bool readWhole(const Json& body, const char* name, int64_t max, int64_t fallback, int64_t* out, std::string* problem)
{
    *out = fallback;
    if (!body.contains(name))
        return true;
    const Json& v = body[name];
    uint64_t value = 0;
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(max)) {
        *out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
    }
    if (v.is_string() && parseUnsigned(v.get<std::string>(), static_cast<uint64_t>(max), &value)) {
        *out = static_cast<int64_t>(value);
        return true;
    }
    *problem = std::string("\"") + name + "\" must be a whole number from 0 to " + std::to_string(max);
    return false;
}

// The users of a request: "uids" as an array of ids or as text (one per
// line, or separated by commas or blanks, as pasted or read from a file).
bool readUids(const Json& body, std::vector<std::string>* uids, std::string* problem)
{
    std::vector<std::string> words;
    const Json& v = body["uids"];
    if (v.is_array()) {
        for (const Json& u : v) {
            if (u.is_string())
                words.push_back(u.get<std::string>());
            else if (u.is_number_unsigned())
                words.push_back(std::to_string(u.get<uint64_t>()));
            else
                words.push_back(u.dump());
        }
    } else if (v.is_string()) {
        std::string word;
        for (char c : v.get<std::string>() + "\n") {
            if (c == '\n' || c == '\r' || c == ',' || c == ' ' || c == '\t' || c == ';') {
                if (!word.empty())
                    words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
    } else {
        *problem = "\"uids\" must be an array of user ids or a text of them";
        return false;
    }
    std::set<std::string> seen;
    for (const std::string& w : words) {
        uint64_t value = 0;
        if (!parseUnsigned(w, std::numeric_limits<uint64_t>::max(), &value) || value == 0) {
            *problem = "\"uids\": \"" + escapeForLog(w, 64) + "\" is not a user id (a decimal number from 1)";
            return false;
        }
        const std::string uid = std::to_string(value);
        if (seen.insert(uid).second)
            uids->push_back(uid);
    }
    return true;
}

struct Counted {
    std::string status;
    const UploadRecord* upload = nullptr;
};

// The status of each member, with the upload under way of the uploading ones.
std::vector<Counted> classify(const std::vector<MemberRecord>& members, const std::vector<UploadRecord>& uploads)
{
    std::vector<Counted> out;
    for (const MemberRecord& m : members) {
        Counted c;
        const std::string& state = m.task.state;
        if (state != "pending") {
            c.status = state;
        } else {
            for (const UploadRecord& u : uploads) {
                if (u.uid == m.uid && taskOfUpload(u, {m.task}) == m.task.logId)
                    c.upload = &u;
            }
            c.status = c.upload ? "uploading" : m.listedAtMs > 0 ? "listed" : "waiting";
        }
        out.push_back(c);
    }
    return out;
}

Json countsOf(const std::vector<Counted>& statuses)
{
    Json counts;
    for (const char* s : kStatuses)
        counts[s] = 0;
    for (const Counted& c : statuses)
        counts[c.status] = counts[c.status].get<int64_t>() + 1;
    return counts;
}

Json collectionJson(const CollectionRecord& c)
{
    Json j;
    j["id"] = std::to_string(c.id);
    j["name"] = c.name;
    j["taskId"] = c.taskId;
    j["file"] = c.file;
    j["size"] = std::to_string(c.size);
    j["createdAt"] = c.createdAt;
    j["expiresAt"] = c.expiresAt;
    j["createdBy"] = c.createdBy;
    j["state"] = c.state;
    return j;
}

Json collectionWithCounts(BackendDb& db, const CollectionRecord& c)
{
    const std::vector<MemberRecord> members = db.members(c.id);
    const std::vector<UploadRecord> uploads = db.receivingUploadsOfCollection(c.id);
    Json j = collectionJson(c);
    j["users"] = members.size();
    j["counts"] = countsOf(classify(members, uploads));
    return j;
}

// `percent`: of the upload under way, -1 while its size is unknown;
// `lastPollMs`: the user's last poll, for a task still pending (0: none seen).
Json memberJson(const MemberRecord& m, const Counted& c, bool objectStored, int percent, int64_t lastPollMs)
{
    Json j;
    j["uid"] = m.uid;
    j["logId"] = std::to_string(m.task.logId);
    j["status"] = c.status;
    j["taskState"] = m.task.state;
    j["listedAtMs"] = m.listedAtMs;
    if (c.upload) {
        j["upload"] = Json{{"uploadId", c.upload->uploadId}, {"partsReceived", c.upload->partsReceived},
                           {"bytesReceived", c.upload->bytesReceived}, {"progress", uploadProgressText(*c.upload)},
                           {"percent", percent >= 0 ? Json(percent) : Json(nullptr)}};
    } else {
        j["upload"] = nullptr;
    }
    const FailureMeaning failure = describeFailure(m.task.reason);
    j["reason"] = m.task.reason;
    j["meaning"] = m.task.state == "failed" ? failure.meaning : std::string();
    j["object"] = m.task.state == "done" ? objectNameOfUrl(m.task.url) : std::string();
    j["objectStored"] = objectStored;
    j["updatedAt"] = m.task.updatedAt;
    // A task still open whose client has not polled lately waits on that
    // client: "client not seen since <time>".
    j["clientLastSeenMs"] = m.task.state == "pending" ? Json(lastPollMs) : Json(nullptr);
    return j;
}

} // namespace

ApiResult AdminActions::addCollection(const Actor& actor, const Json& body)
{
    std::string problem;
    if (!body.is_object())
        return error(400, "the body must be a JSON object");
    const std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
    if (name.empty() || name.size() > 200 || !isValidUtf8(name))
        return error(400, "\"name\" must be 1 to 200 bytes of UTF-8 text");
    if (!body.contains("files") || !body["files"].is_array())
        return error(400, "\"files\" must be an array of file descriptions");
    const std::string files = jsonText(body["files"]);
    if (!validateFileDescriptions(files, &problem))
        return error(400, "\"files\": " + problem);
    int64_t size = 0;
    int64_t expiresIn = 0;
    int64_t polledWithin = 0;
    if (!readWhole(body, "size", std::numeric_limits<int>::max(), 0, &size, &problem) ||
        !readWhole(body, "expiresInSeconds", kMaxExpirySeconds, kDefaultExpirySeconds, &expiresIn, &problem) ||
        !readWhole(body, "polledWithinSeconds", kMaxPolledWithinSeconds, 0, &polledWithin, &problem))
        return error(400, problem);
    if (expiresIn == 0)
        return error(400, "\"expiresInSeconds\" must be from 1 to " + std::to_string(kMaxExpirySeconds));
    std::vector<std::string> uids;
    const bool byList = body.contains("uids");
    if (byList == (polledWithin > 0))
        return error(400, "give either \"uids\" (a list of user ids) or \"polledWithinSeconds\" (every user whose "
                          "client polled within that time)");
    if (byList && !readUids(body, &uids, &problem))
        return error(400, problem);
    if (!byList)
        uids = m_db.usersPolledSince(nowMillis() - polledWithin * 1000, kMaxCollectionUsers + 1);
    if (uids.empty())
        return error(400, byList ? "\"uids\" names no user" : "no user's client polled within that time");
    if (uids.size() > kMaxCollectionUsers)
        return error(400, "more than " + std::to_string(kMaxCollectionUsers) + " users in one collection");
    const bool push = !body.contains("push") || (body["push"].is_boolean() && body["push"].get<bool>());
    CollectionRecord c;
    c.name = name;
    c.taskId = randomAlnum(20);
    c.file = files;
    c.size = size;
    c.createdAt = nowSeconds();
    c.expiresAt = c.createdAt + expiresIn;
    c.createdBy = actor.name;
    std::vector<std::pair<std::string, int64_t>> members;
    if (!m_db.addCollection(&c, uids, &members))
        return error(500, "cannot store the collection");
    int64_t pushed = 0;
    for (const auto& [uid, logId] : members) {
        int64_t seq = 0;
        if (push && pushCollect(uid, logId, &seq))
            ++pushed;
    }
    audit(actor, "collection.add", std::to_string(c.id), std::to_string(members.size()) + " users: " + name);
    Json j = collectionJson(c);
    j["users"] = members.size();
    j["pushed"] = pushed;
    return ApiResult{201, j};
}

ApiResult AdminActions::cancelCollection(const Actor& actor, const std::string& idText)
{
    int64_t id = 0;
    CollectionRecord c;
    if (!parseId(idText, &id) || !m_db.findCollection(id, &c))
        return error(404, "no such collection");
    if (c.state != "open")
        return error(409, "the collection is " + c.state + ", not open");
    const int ended = m_db.endCollection(id, "cancelled");
    if (ended < 0)
        return error(500, "cannot cancel the collection");
    audit(actor, "collection.cancel", idText, std::to_string(ended) + " tasks cancelled");
    m_db.findCollection(id, &c);
    Json j = collectionWithCounts(m_db, c);
    j["cancelledTasks"] = ended;
    return ApiResult{200, j};
}

ApiResult AdminActions::collections(const ListParams& params)
{
    return listCollections(m_db, params);
}

ApiResult AdminActions::showCollection(const std::string& id)
{
    return zb::showCollection(m_db, id);
}

ApiResult AdminActions::members(const std::string& id, const ListParams& params)
{
    return listMembers(m_db, id, params);
}

void AdminActions::expireCollections()
{
    for (const int64_t id : m_db.collectionsExpiredBy(nowSeconds()))
        m_db.endCollection(id, "expired");
}

ApiResult listCollections(BackendDb& db, const ListParams& params)
{
    std::string problem;
    PageRequest request;
    if (!onlyParams(params, {}, &problem) || !readPagingOf("collections", params, &request, &problem))
        return error(400, problem);
    Page<CollectionRecord> page;
    if (!db.collectionPage(request, &page))
        return error(500, "cannot read the list");
    Json items = Json::array();
    for (const CollectionRecord& c : page.rows)
        items.push_back(collectionWithCounts(db, c));
    return ApiResult{200, pageAnswer(request, page.more, page.last, std::move(items))};
}

ApiResult showCollection(BackendDb& db, const std::string& idText)
{
    int64_t id = 0;
    CollectionRecord c;
    if (!parseId(idText, &id) || !db.findCollection(id, &c))
        return error(404, "no such collection");
    return ApiResult{200, collectionWithCounts(db, c)};
}

ApiResult listMembers(BackendDb& db, const std::string& idText, const ListParams& params)
{
    int64_t id = 0;
    CollectionRecord c;
    if (!parseId(idText, &id) || !db.findCollection(id, &c))
        return error(404, "no such collection");
    std::string problem;
    PageRequest request;
    MemberFilter f;
    f.collectionId = id;
    if (!onlyParams(params, {"uid", "status"}, &problem) || !readPagingOf("members", params, &request, &problem))
        return error(400, problem);
    const auto uid = params.find("uid");
    if (uid != params.end() && !uid->second.empty())
        f.uid = uid->second;
    const auto statusParam = params.find("status");
    std::string status = statusParam == params.end() ? std::string() : statusParam->second;
    if (!status.empty() && std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses))
        return error(400, "status: \"" + escapeForLog(status, 64) +
                              "\" is not one of waiting, listed, uploading, done, failed, cancelled, expired");
    // waiting, listed and uploading are all pending tasks: the page is read
    // from those and sorted out here.
    if (!status.empty())
        f.taskState = status == "waiting" || status == "listed" || status == "uploading" ? "pending" : status;
    Page<MemberRecord> page;
    if (!db.memberPage(f, request, &page))
        return error(500, "cannot read the list");
    std::vector<UploadRecord> uploads;
    std::vector<std::string> objects;
    for (const MemberRecord& m : page.rows) {
        if (m.task.state == "pending") {
            for (UploadRecord& u : db.receivingUploadsOf(m.uid))
                uploads.push_back(std::move(u));
        }
        if (m.task.state == "done")
            objects.push_back(objectNameOfUrl(m.task.url));
    }
    const std::set<std::string> stored = db.storedObjectsAmong(objects);
    const std::vector<Counted> statuses = classify(page.rows, uploads);
    Json items = Json::array();
    for (size_t i = 0; i < page.rows.size(); ++i) {
        if (!status.empty() && statuses[i].status != status)
            continue;
        const MemberRecord& m = page.rows[i];
        const UploadRecord* u = statuses[i].upload;
        const int percent = u ? uploadPercent(*u, db.parts(u->uploadId)) : -1;
        const int64_t lastPoll = m.task.state == "pending" ? db.lastPollOf(m.uid) : 0;
        items.push_back(memberJson(m, statuses[i], m.task.state == "done" && stored.count(objectNameOfUrl(m.task.url)),
                                   percent, lastPoll));
    }
    return ApiResult{200, pageAnswer(request, page.more, page.last, std::move(items))};
}

} // namespace zb

namespace zb {

bool collectionArchives(BackendDb& db, const std::string& idText, std::vector<ArchiveZip::Member>* out,
                        ApiResult* refusal)
{
    int64_t id = 0;
    CollectionRecord c;
    if (!parseId(idText, &id) || !db.findCollection(id, &c)) {
        *refusal = error(404, "no such collection");
        return false;
    }
    for (const MemberRecord& m : db.members(id)) {
        ObjectRecord object;
        if (m.task.state == "done" && db.findObject(objectNameOfUrl(m.task.url), &object))
            out->push_back(ArchiveZip::Member{m.uid + "/" + object.name, object});
    }
    std::string problem;
    if (out->empty()) {
        *refusal = error(404, "the collection has no stored archive yet");
        return false;
    }
    if (!ArchiveZip::fits(*out, &problem)) {
        *refusal = error(422, problem);
        return false;
    }
    return true;
}

} // namespace zb
