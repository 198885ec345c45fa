#include "protocol/storageroutes.h"

#include "protocol/backendcontext.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "state/db.h"
#include "protocol/faults.h"
#include "base/files.h"
#include "base/gaugehold.h"
#include "base/metrics.h"
#include "objects/objectstore.h"
#include "protocol/ownership.h"
#include "protocol/pushhub.h"
#include "protocol/requestdata.h"
#include "protocol/requestlog.h"
#include "base/textutil.h"
#include "protocol/tokens.h"

#include "http/httpserver.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <memory>
#include <vector>

namespace zb {

namespace {

constexpr uint64_t kMaxPartNumber = 999999;
constexpr size_t kMaxCompleteBody = 4096;
// A complete that another request (of any process) has taken on is waited
// for this long, looking every kClaimLookMs; a claim older than
// kStaleClaimSeconds belongs to a process that died and is taken over.
constexpr int64_t kCompleteWaitSeconds = 60;
constexpr int64_t kClaimLookMs = 50;
constexpr int64_t kStaleClaimSeconds = 300;

void sendJson(http::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(jsonText(body), "application/json");
}

void sendError(http::Response& res, int status, const std::string& message)
{
    sendJson(res, status, Json{{"error", message}});
    res.cause = message;
}

// Failures of the S3 store are counted by its client, request by request.
void noteStoreError(const BackendContext& ctx)
{
    if (!ctx.store.isShared())
        Metrics::instance().add(Metrics::Counter::ObjectStoreErrors);
}

// A failure whose inner cause (an engine's error, errno) goes to the log,
// not to the client.
void fail(http::Response& res, int status, const std::string& message, const std::string& cause)
{
    sendError(res, status, message);
    if (!cause.empty())
        res.cause = message + ": " + cause;
}

std::string sinkError(const PartSink& sink)
{
    const std::string error = sink.error();
    return error.empty() ? std::string("no reason given") : error;
}

// The keys of the raw query: the request forms are told apart by bare keys
// ("?uploads", "?getlastpart", "?fileinformation"), which the HTTP library's
// parameter list leaves out.
std::vector<std::string> queryKeys(const http::Request& req)
{
    std::vector<std::string> keys;
    for (const std::string& item : http::Request::queryItems(http::Request::queryOf(req.target))) {
        if (!item.empty())
            keys.push_back(item.substr(0, item.find('=')));
    }
    return keys;
}

bool hasKey(const std::vector<std::string>& keys, const char* key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What every storage request starts with: a valid name and a token for it.
bool admit(BackendContext& ctx, const http::Request& req, http::Response& res, std::string* name,
           std::string* uid)
{
    *name = req.path.size() > 1 ? req.path.substr(1) : std::string();
    if (!isValidObjectName(*name)) {
        sendError(res, 400, "invalid object name");
        return false;
    }
    const TokenCheck check = ctx.tokens.check(req.get_header_value("Authorization"), *name, uid);
    if (check != TokenCheck::Ok) {
        sendError(res, 403, tokenCheckText(check));
        return false;
    }
    return true;
}

bool applyFault(BackendContext& ctx, const char* kind, const http::Request& req, http::Response& res)
{
    const FaultDecision fault = ctx.faults.next(kind);
    if (fault.action == FaultDecision::Action::Status) {
        sendError(res, fault.status, "injected fault");
        return true;
    }
    if (fault.action == FaultDecision::Action::Drop) {
        ctx.log.note(dropConnection(req, fault.reset)
                         ? std::string("dropped the connection of a ") + kind + " request (injected fault)"
                         : std::string("cannot drop the connection of a ") + kind + " request; answering 500");
        res.status = 500;
        return true;
    }
    return false;
}

// False after answering 403 when an ownership check refused.
bool allowed(http::Response& res, const std::string& refusal)
{
    if (refusal.empty())
        return true;
    sendError(res, 403, refusal);
    return false;
}

// The upload named by "uploadid", if it exists, belongs to `name` (else 404)
// and was begun by `uid` (else 403).
bool findOwnUpload(BackendContext& ctx, const http::Request& req, const std::string& name,
                   const std::string& uid, UploadRecord* upload, http::Response& res)
{
    const std::string id = req.get_param_value("uploadid");
    if (!isWellFormedUploadId(id) || !ctx.db.findUpload(id, upload) || upload->name != name) {
        sendError(res, 404, "no such upload for this name");
        return false;
    }
    return allowed(res, uploadOwnedBy(*upload, uid));
}

// The stored object of `name`, if there is one and it is `uid`'s (else 403).
bool findOwnObject(BackendContext& ctx, const std::string& name, const std::string& uid, ObjectRecord* object,
                   bool* found, http::Response& res)
{
    *found = ctx.db.findObject(name, object);
    return !*found || allowed(res, objectOwnedBy(*object, uid));
}

void handleInitiate(BackendContext& ctx, const http::Request& req, http::Response& res,
                    const std::string& name, const std::string& uid)
{
    if (applyFault(ctx, "initiate", req, res) || !allowed(res, nameFreeFor(ctx.db, name, uid)))
        return;
    const std::string id = randomHex(16);
    std::string storeRef;
    std::string error;
    if (id.empty() || !ctx.store.beginUpload(id, ObjectStore::objectKeyFor(name, id), &storeRef, &error)) {
        fail(res, 500, "cannot start the upload", id.empty() ? "no random upload id" : error);
        return;
    }
    if (!ctx.db.addUpload(id, name, uid, nowSeconds(), storeRef)) {
        UploadRecord begun;
        begun.uploadId = id;
        begun.storeRef = storeRef;
        ctx.store.dropUpload(begun, false);
        fail(res, 500, "cannot start the upload", "the database refused the upload's row");
        return;
    }
    Json body;
    body["uploadid"] = id;
    body["chunk"] = std::to_string(ObjectStore::kPartSize);
    body["zone"] = ctx.zone;
    sendJson(res, 200, body);
}

void handleLastPart(BackendContext& ctx, const http::Request& req, http::Response& res,
                    const std::string& name, const std::string& uid)
{
    if (applyFault(ctx, "lastpart", req, res))
        return;
    UploadRecord upload;
    if (!findOwnUpload(ctx, req, name, uid, &upload, res))
        return;
    const int64_t held = upload.state == "complete" ? upload.partCount : upload.contiguousParts;
    Json body = Json::object();
    if (held > 0)
        body["partnumber"] = std::to_string(held - 1);
    sendJson(res, 200, body);
}

// Parts 0..count-1 as recorded. Parts the store holds but the rows lack (a
// process died between storing a part and recording it) are recorded first.
std::vector<PartRecord> partsForComplete(BackendContext& ctx, const UploadRecord& upload, int64_t count)
{
    std::vector<PartRecord> rows = ctx.db.parts(upload.uploadId);
    const auto covers = [count](const std::vector<PartRecord>& parts) {
        int64_t expected = 0;
        for (const PartRecord& p : parts) {
            if (p.number == expected)
                ++expected;
        }
        return expected >= count;
    };
    std::vector<PartRecord> held;
    if (!covers(rows) && ctx.store.listParts(upload, &held) && !held.empty()) {
        for (const PartRecord& p : held) {
            const bool known = std::any_of(rows.begin(), rows.end(),
                                           [&](const PartRecord& r) { return r.number == p.number; });
            if (!known)
                ctx.db.recordPart(upload.uploadId, p.number, p.size, nowSeconds(), p.etag);
        }
        rows = ctx.db.parts(upload.uploadId);
    }
    std::vector<PartRecord> out;
    for (const PartRecord& p : rows) {
        if (p.number < count)
            out.push_back(p);
    }
    return out;
}

// Checks that `parts` are 0..count-1 and make an object; empty text when they do.
std::string checkPartsForComplete(const std::vector<PartRecord>& parts, int64_t count)
{
    for (int64_t n = 0; n < count; ++n) {
        if (static_cast<int64_t>(parts.size()) <= n || parts[static_cast<size_t>(n)].number != n)
            return "part " + std::to_string(n) + " is missing";
        const int64_t size = parts[static_cast<size_t>(n)].size;
        if (n + 1 < count && size != ObjectStore::kPartSize)
            return "part " + std::to_string(n) + " has " + std::to_string(size) + " bytes, not " +
                   std::to_string(ObjectStore::kPartSize);
        if (size == 0 || size > ObjectStore::kPartSize)
            return "part " + std::to_string(n) + " has " + std::to_string(size) + " bytes";
    }
    return std::string();
}

// A complete taken on in the database, let go again unless it stored the
// object.
struct CompletionClaim {
    BackendDb& db;
    std::string uploadId;
    bool kept = false;
    ~CompletionClaim()
    {
        if (!kept)
            db.releaseCompletion(uploadId);
    }
};

// The upload, either complete already or taken on by this request: the
// database decides between requests of every process, so one of them joins
// the parts and the others wait for its outcome and answer the same.
// False when the request is answered here.
bool claimCompletion(BackendContext& ctx, const http::Request& req, const std::string& name,
                     const std::string& uid, UploadRecord* upload, std::unique_lock<std::mutex>& guard,
                     http::Response& res)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kCompleteWaitSeconds);
    for (;;) {
        if (!findOwnUpload(ctx, req, name, uid, upload, res))
            return false;
        if (upload->state == "complete")
            return true;
        const int64_t now = nowSeconds();
        if (ctx.db.claimCompletion(upload->uploadId, now, now - kStaleClaimSeconds))
            return true;
        if (std::chrono::steady_clock::now() >= giveUp || ctx.hub.isShuttingDown()) {
            res.set_header("Retry-After", "5");
            sendError(res, 503, "the upload is being completed by another request");
            return false;
        }
        guard.unlock();
        ctx.hub.sleepFor(kClaimLookMs);
        guard.lock();
    }
}

void handleComplete(BackendContext& ctx, const http::Request& req, http::Response& res,
                    const std::string& name, const std::string& uid)
{
    if (applyFault(ctx, "complete", req, res))
        return;
    int64_t partCount = 0;
    std::string error;
    if (req.body.size() > kMaxCompleteBody || !parseCompleteBody(req.body, &partCount, &error)) {
        sendError(res, 400, error.empty() ? "body too large" : error);
        return;
    }
    const GaugeHold inFlight(Metrics::Gauge::UploadsInFlight);
    std::unique_lock<std::mutex> guard(ctx.completeLock);
    UploadRecord upload;
    if (!claimCompletion(ctx, req, name, uid, &upload, guard, res))
        return;
    if (upload.state == "complete") {
        // A repeated complete (its first answer was lost), or one that came
        // while another process completed it, finds the same object.
        if (upload.partCount == partCount)
            sendJson(res, 200, Json{{"filestatus", "0"}});
        else
            sendError(res, 400, "the upload was completed with " + std::to_string(upload.partCount) + " parts");
        return;
    }
    // Until the object is recorded, a failure hands the upload back.
    CompletionClaim claim{ctx.db, upload.uploadId};
    const std::vector<PartRecord> parts = partsForComplete(ctx, upload, partCount);
    const std::string problem = checkPartsForComplete(parts, partCount);
    if (!problem.empty()) {
        sendError(res, 400, problem);
        return;
    }
    ObjectRecord previous;
    bool replacing = false;
    if (!findOwnObject(ctx, name, uid, &previous, &replacing, res))
        return;
    ObjectRecord object;
    object.name = name;
    object.uid = uid;
    object.fileName = ObjectStore::objectKeyFor(name, upload.uploadId);
    object.uploadId = upload.uploadId;
    object.storedAt = nowSeconds();
    if (!ctx.store.completeUpload(upload, parts, object.fileName, &object.size, &object.sha256, &error)) {
        noteStoreError(ctx);
        sendError(res, 500, error);
        return;
    }
    if (!ctx.db.storeObject(object, partCount, nowSeconds())) {
        ctx.store.removeObject(object.fileName);
        fail(res, 500, "cannot record the object", "the database refused the object's row");
        return;
    }
    claim.kept = true;
    Metrics::instance().add(Metrics::Counter::ObjectsStored);
    if (replacing && previous.fileName != object.fileName)
        ctx.store.removeObject(previous.fileName);
    ctx.store.dropUpload(upload, true);
    sendJson(res, 200, Json{{"filestatus", "0"}});
}

void handleFileInformation(BackendContext& ctx, const http::Request& req, http::Response& res,
                           const std::string& name, const std::string& uid)
{
    if (applyFault(ctx, "fileinfo", req, res))
        return;
    ObjectRecord object;
    bool found = false;
    if (!findOwnObject(ctx, name, uid, &object, &found, res))
        return;
    if (found && ctx.store.objectSize(object.fileName) == object.size) {
        sendJson(res, 200, Json{{"filestatus", "0"}, {"size", std::to_string(object.size)}});
        return;
    }
    sendJson(res, 200, Json{{"filestatus", "1"}});
}

void handleDownload(BackendContext& ctx, const http::Request& req, http::Response& res,
                    const std::string& name, const std::string& uid)
{
    if (applyFault(ctx, "download", req, res))
        return;
    ObjectRecord object;
    bool found = false;
    if (!findOwnObject(ctx, name, uid, &object, &found, res))
        return;
    if (!found) {
        sendError(res, 404, "no such object");
        return;
    }
    // The reader keeps this version readable even if a new upload replaces
    // the object while it is sent.
    std::shared_ptr<ObjectReader> file = ctx.store.openObject(object.fileName);
    if (!file) {
        sendError(res, 404, "no such object");
        return;
    }
    // The status stays unset: the listener answers 206 for a Range.
    RequestLog& log = ctx.log;
    res.set_content_provider(object.size, "application/octet-stream",
                             [file, &log, name](int64_t offset, char* buffer, size_t length) {
                                 const ssize_t got = file->read(offset, buffer, length);
                                 // The answer is cut off; the log says why.
                                 if (got < 0 && !file->error().empty())
                                     log.note("download of " + name + " ended: " + file->error(), RequestLog::Level::Error);
                                 return got;
                             });
}

int64_t declaredLength(const http::Request& req)
{
    uint64_t v = 0;
    return parseUnsigned(req.get_header_value("Content-Length"), 1ull << 40, &v) ? static_cast<int64_t>(v) : -1;
}

// One part on its way from the socket to the store: the pieces go to the
// engine's sink as they arrive, never held whole.
struct PartIntake {
    PartIntake(BackendContext& c, const http::Request& r)
        : ctx(c)
        , req(r)
    {
    }

    BackendContext& ctx;
    const http::Request& req; // lives in the listener's exchange, as this does
    UploadRecord upload;
    int64_t number = 0;
    int64_t declared = -1;
    std::unique_ptr<PartSink> sink;
    bool tooLarge = false;
    bool writeFailed = false;
    bool dropHalfway = false;
    bool reset = false;
    bool dropped = false;
    const GaugeHold inFlight{Metrics::Gauge::UploadsInFlight};

    http::Intake receive(const char* data, size_t length, size_t* taken, const std::function<void()>& resume)
    {
        *taken = length;
        // An oversized part is read to its end (up to the listener's drain
        // bound), so the connection stays usable for the error answer.
        if (tooLarge || sink->size() + static_cast<int64_t>(length) > ObjectStore::kPartSize) {
            tooLarge = true;
            return http::Intake::Enough;
        }
        if (!writeFailed && !sink->offer(data, length, taken, resume))
            writeFailed = true;
        if (!writeFailed && *taken < length)
            return http::Intake::Wait;
        *taken = length;
        if (dropHalfway && (declared <= 0 || sink->size() * 2 >= declared)) {
            dropped = true;
            ctx.log.note(dropConnection(req, reset) ? "dropped the connection in the middle of a part (injected fault)"
                                                    : "cannot drop the connection of a part");
            return http::Intake::Drop;
        }
        return http::Intake::More;
    }

    void end(bool whole, http::Response& res)
    {
        if (dropped) {
            res.status = 500;
            res.cause = "connection dropped in the middle of the part (injected fault)";
            return;
        }
        if (tooLarge) {
            sendError(res, 413, "a part holds at most " + std::to_string(ObjectStore::kPartSize) + " bytes");
            return;
        }
        if (!whole) {
            // Nothing of it is kept: the sink's temporary file goes with it.
            sendError(res, 400, "the part's body did not arrive whole");
            res.cause += ": " + std::to_string(sink->size()) + " of " +
                         (declared >= 0 ? std::to_string(declared) : std::string("?")) + " bytes";
            return;
        }
        if (sink->size() == 0) {
            sendError(res, 400, "a part holds at least one byte");
            return;
        }
        std::string error;
        if (writeFailed || !sink->finish(&error)) {
            noteStoreError(ctx);
            fail(res, 500, "cannot store the part", error.empty() ? sinkError(*sink) : error);
            return;
        }
        std::lock_guard<std::mutex> guard(ctx.partLock);
        std::string etag;
        if (!sink->publish(&etag)) {
            noteStoreError(ctx);
            fail(res, 500, "cannot store the part", sinkError(*sink));
            return;
        }
        if (!ctx.db.recordPart(upload.uploadId, number, sink->size(), nowSeconds(), etag)) {
            fail(res, 500, "cannot store the part", "the database refused the part's row");
            return;
        }
        Metrics::instance().add(Metrics::Counter::PartBytesStored, sink->size());
        sendJson(res, 200, Json::object());
    }
};

// At the part's headers, before a byte of its body is read: token, part
// number, the upload, its size. Null after answering a refusal.
std::shared_ptr<http::BodyIntake> openPart(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    // The owner's refusals keep the connection: the body is read and
    // thrown away (bounded by the listener), and the answer already made
    // is sent after it.
    const auto drained = [] {
        auto intake = std::make_shared<http::BodyIntake>();
        intake->receive = [](const char*, size_t, size_t*) { return http::Intake::Enough; };
        intake->end = [](bool, http::Response&) {};
        return intake;
    };
    auto part = std::make_shared<PartIntake>(ctx, req);
    std::string name;
    std::string uid;
    uint64_t number = 0;
    // A stranger's body is never read: answered now, then closed.
    if (!admit(ctx, req, res, &name, &uid))
        return nullptr;
    if (!parseUnsigned(req.get_param_value("partnumber"), kMaxPartNumber, &number)) {
        sendError(res, 400, "partnumber is not a decimal number");
        return drained();
    }
    if (!findOwnUpload(ctx, req, name, uid, &part->upload, res))
        return drained();
    if (part->upload.state == "complete") {
        sendError(res, 409, "the upload is already complete");
        return drained();
    }
    // An oversized part of its owner is read and thrown away (up to the
    // listener's drain bound), so the client reads the 413.
    part->declared = declaredLength(req);
    part->tooLarge = part->declared > ObjectStore::kPartSize;
    const FaultDecision fault = ctx.faults.next("part");
    if (fault.action == FaultDecision::Action::Status) {
        sendError(res, fault.status, "injected fault");
        return drained();
    }
    part->dropHalfway = fault.action == FaultDecision::Action::Drop;
    part->reset = fault.reset;
    part->number = static_cast<int64_t>(number);
    part->sink = ctx.store.openPart(part->upload, part->number);
    if (part->sink && part->declared > 0 && !part->tooLarge)
        part->sink->expectLength(part->declared);
    if (!part->sink || !part->sink->isOpen()) {
        fail(res, 500, "cannot store the part", part->sink ? sinkError(*part->sink) : "the store gave no sink");
        return drained();
    }
    auto intake = std::make_shared<http::BodyIntake>();
    std::weak_ptr<http::BodyIntake> self = intake;
    intake->receive = [part, self](const char* data, size_t length, size_t* taken) {
        const auto me = self.lock();
        return part->receive(data, length, taken, me ? me->resume : std::function<void()>());
    };
    intake->end = [part](bool whole, http::Response& r) { part->end(whole, r); };
    return intake;
}

void handleGet(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    std::string name;
    std::string uid;
    if (!admit(ctx, req, res, &name, &uid))
        return;
    const auto keys = queryKeys(req);
    if (hasKey(keys, "getlastpart"))
        handleLastPart(ctx, req, res, name, uid);
    else if (hasKey(keys, "fileinformation"))
        handleFileInformation(ctx, req, res, name, uid);
    else if (keys.empty())
        handleDownload(ctx, req, res, name, uid);
    else
        sendError(res, 400, "unknown storage request");
}

void handlePost(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    std::string name;
    std::string uid;
    if (!admit(ctx, req, res, &name, &uid))
        return;
    const auto keys = queryKeys(req);
    if (hasKey(keys, "uploads"))
        handleInitiate(ctx, req, res, name, uid);
    else if (hasKey(keys, "uploadid"))
        handleComplete(ctx, req, res, name, uid);
    else
        sendError(res, 400, "unknown storage request");
}

} // namespace

void installStorageRoutes(http::Server& server, BackendContext& ctx)
{
    server.Get("/*", [&ctx](const http::Request& req, http::Response& res) { handleGet(ctx, req, res); });
    server.Post("/*",
                [&ctx](const http::Request& req, http::Response& res) { handlePost(ctx, req, res); });
    server.Put("/*", [&ctx](const http::Request& req, http::Response& res) { return openPart(ctx, req, res); });
    // A body (a complete's) is read only for a request whose token is good.
    server.set_admission(
        [&ctx](const http::Request& req, http::Response& res) {
            std::string name;
            std::string uid;
            return admit(ctx, req, res, &name, &uid);
        },
        true);
    server.set_error_handler([](const http::Request&, http::Response& res) {
        if (res.body.empty())
            sendError(res, res.status, "no such storage request");
    });
}

} // namespace zb
