#include "protocol/apiroutes.h"

#include "protocol/backendcontext.h"
#include "base/clock.h"
#include "base/metrics.h"
#include "objects/objectstore.h"
#include "state/db.h"
#include "protocol/faults.h"
#include "protocol/ownership.h"
#include "protocol/pushhub.h"
#include "protocol/requestdata.h"
#include "protocol/requestlog.h"
#include "base/textutil.h"
#include "protocol/tickets.h"
#include "protocol/tokens.h"

#include "http/deferredanswer.h"
#include "http/httpserver.h"

#include <limits>

namespace zb {

namespace {

constexpr const char* kAppIdForTokens = "1004";
constexpr int64_t kMaxPollWaitSeconds = 30;
constexpr int kMaxPushPerAnswer = PushHub::kMaxMessagesPerAnswer;
// What a poll refused for too many waiting polls is told to wait.
constexpr const char* kRetryAfterSeconds = "10";

void sendJson(http::Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(jsonText(body), "application/json");
}

void sendEnvelope(http::Response& res, int status, Json data)
{
    Json root;
    root["data"] = std::move(data);
    sendJson(res, status, root);
}

void refuse(http::Response& res, int status, const std::string& message)
{
    Json data;
    data["code"] = 0;
    data["message"] = message;
    sendEnvelope(res, status, std::move(data));
    res.cause = message;
}

// Applies an injected fault; true when the request has been answered by it.
bool applyFault(BackendContext& ctx, const char* kind, const http::Request& req, http::Response& res,
                std::string* what = nullptr)
{
    const FaultDecision fault = ctx.faults.next(kind);
    switch (fault.action) {
    case FaultDecision::Action::None:
        return false;
    case FaultDecision::Action::Drop:
        ctx.log.note(dropConnection(req, fault.reset)
                         ? std::string("dropped the connection of a ") + kind + " request (injected fault)"
                         : std::string("cannot drop the connection of a ") + kind + " request; answering 500");
        res.status = 500;
        if (what)
            *what = "connection dropped (injected fault)";
        return true;
    case FaultDecision::Action::Status:
        refuse(res, fault.status, "injected fault");
        if (what)
            *what = "answered " + std::to_string(fault.status) + " (injected fault)";
        return true;
    case FaultDecision::Action::Code0:
        refuse(res, 200, "injected refusal");
        if (what)
            *what = "injected refusal";
        return true;
    }
    return false;
}

bool requireAppId(const http::Request& req, http::Response& res)
{
    if (req.get_param_value("appId") != kAppIdForTokens) {
        refuse(res, 400, "appId must be 1004");
        return false;
    }
    return true;
}

// The text of why the request's login ticket ("Authorization") is refused,
// or empty with `uid` set to its user.
std::string requestUser(BackendContext& ctx, const http::Request& req, std::string* uid)
{
    return ticketUser(ctx.secretKey, ctx.ticketMaxLifetime, req.get_header_value("Authorization"), uid);
}

void handleTaskInfo(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    if (applyFault(ctx, "taskinfo", req, res))
        return;
    TaskInfoRequest request;
    std::string error;
    if (!req.has_param("data") || !parseTaskInfoData(req.get_param_value("data"), &request, &error)) {
        refuse(res, 400, req.has_param("data") ? error : "missing data");
        return;
    }
    std::string uid;
    std::string refusal = requestUser(ctx, req, &uid);
    if (refusal.empty())
        refusal = sameUser(request.uid, uid);
    if (!refusal.empty()) {
        refuse(res, 403, refusal);
        return;
    }
    Json list = Json::array();
    std::vector<int64_t> handed;
    for (const TaskRecord& task : ctx.db.pendingTasks(request.uid)) {
        handed.push_back(task.logId);
        Json item;
        item["taskId"] = task.taskId;
        item["logId"] = std::to_string(task.logId);
        item["file"] = task.file;
        item["size"] = std::to_string(task.size);
        list.push_back(std::move(item));
    }
    Json data;
    data["code"] = 1;
    data["isReport"] = list.empty() ? 0 : 1;
    data["taskInfo"] = std::move(list);
    // What the operator sees of a task: its client has listed it.
    ctx.db.noteTasksListed(handed, nowMillis());
    sendEnvelope(res, 200, std::move(data));
}

void handleToken(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    if (applyFault(ctx, "token", req, res) || !requireAppId(req, res))
        return;
    TokenRequest request;
    std::string error;
    if (!req.has_param("data") || !parseTokenData(req.get_param_value("data"), &request, &error)) {
        refuse(res, 400, req.has_param("data") ? error : "missing data");
        return;
    }
    std::string uid;
    std::string refusal = ticketUser(ctx.secretKey, ctx.ticketMaxLifetime, req.get_param_value("sign"), &uid);
    if (refusal.empty())
        refusal = nameFreeFor(ctx.db, request.fileName, uid);
    if (!refusal.empty()) {
        refuse(res, 403, refusal);
        return;
    }
    if (!ctx.tokens.takeFromBudget(uid, nowSeconds())) {
        res.set_header("Retry-After", "60");
        refuse(res, 429, "too many upload tokens for this user in this minute");
        return;
    }
    std::string token;
    if (!ctx.tokens.issue(request.fileName, uid, &token)) {
        refuse(res, 500, "cannot issue a token");
        return;
    }
    Json data;
    data["code"] = 1;
    data["token"]["token"] = token;
    data["token"]["expire"] = ctx.tokens.ttlSeconds();
    sendEnvelope(res, 200, std::move(data));
}

// Records a report or failure request with its answer, then answers it
// (status 0: already answered).
void answerRecorded(BackendContext& ctx, ReportRecord& record, http::Response& res, int status,
                    int code, const std::string& message)
{
    record.code = code;
    record.message = message;
    ctx.db.addReport(record);
    if (code == 1) {
        Json data;
        data["code"] = 1;
        sendEnvelope(res, status, std::move(data));
    } else if (status != 0) {
        refuse(res, status, message);
    }
}

ReportRecord newRecord(const char* kind, const http::Request& req)
{
    ReportRecord record;
    record.kind = kind;
    record.receivedAtMs = nowMillis();
    record.data = req.get_param_value("data").substr(0, kMaxDataBytes);
    return record;
}

// How a result request ended its task: code 1 (with a note kept in the
// reports) or a refusal with code 0.
struct Settled {
    int code = 1;
    std::string message;
};

// What the report and failure handlers share. The request is kept in the
// reports with its answer, whatever happens: an injected fault, a wrong
// appId (`needsAppId`), `data` that `parse` cannot read into the record, or
// a ticket whose user `mayEnd` refuses are answered before `settle` ends
// the task.
template <typename Parse, typename MayEnd, typename Settle>
void handleResult(BackendContext& ctx, const http::Request& req, http::Response& res, const char* kind,
                  bool needsAppId, Parse parse, MayEnd mayEnd, Settle settle)
{
    ReportRecord record = newRecord(kind, req);
    std::string error;
    const bool parsed = req.has_param("data") && parse(&record, &error);
    std::string faulted;
    if (applyFault(ctx, kind, req, res, &faulted)) {
        answerRecorded(ctx, record, res, 0, 0, faulted);
        return;
    }
    // Without a good login ticket: answered, nothing stored.
    std::string uid;
    std::string refusal = requestUser(ctx, req, &uid);
    if (!refusal.empty()) {
        refuse(res, 403, refusal);
        return;
    }
    // A failure request names no user: the signed-in one is its sender.
    if (record.uid.empty())
        record.uid = uid;
    if (needsAppId && !requireAppId(req, res)) {
        answerRecorded(ctx, record, res, 0, 0, "appId must be 1004");
        return;
    }
    if (!parsed) {
        answerRecorded(ctx, record, res, 400, 0, req.has_param("data") ? error : "missing data");
        return;
    }
    // A known user's refusal is kept with its answer, as operators read them.
    refusal = mayEnd(uid);
    if (!refusal.empty()) {
        answerRecorded(ctx, record, res, 403, 0, refusal);
        return;
    }
    const Settled settled = settle();
    answerRecorded(ctx, record, res, 200, settled.code, settled.message);
}

void handleReport(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    ReportRequest request;
    const auto parse = [&request](ReportRecord* record, std::string* error) {
        if (!parseReportData(record->data, &request, error))
            return false;
        record->uid = request.uid;
        record->url = request.url;
        record->logId = std::to_string(request.logId);
        record->file = request.file;
        return true;
    };
    const auto mayEnd = [&](const std::string& uid) {
        std::string refusal = sameUser(request.uid, uid);
        if (refusal.empty())
            refusal = taskOwnedBy(ctx.db, request.logId, uid);
        if (refusal.empty())
            refusal = reportedObjectOwnedBy(ctx.db, request.logId, request.url, uid);
        return refusal;
    };
    const auto settle = [&]() {
        bool alreadyDone = false;
        if (!ctx.db.markTaskDone(request.logId, request.url, &alreadyDone))
            return Settled{0, "unknown logId"};
        // The repeat is acknowledged (the client may stop resending) and kept
        // in the reports; the task keeps the URL of its first report.
        return Settled{1, alreadyDone ? "already done, first url kept" : ""};
    };
    handleResult(ctx, req, res, "report", true, parse, mayEnd, settle);
}

void handleFail(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    FailRequest request;
    const auto parse = [&request](ReportRecord* record, std::string* error) {
        if (!parseFailData(record->data, &request, error))
            return false;
        record->reason = request.reason;
        record->logId = std::to_string(request.logId);
        return true;
    };
    const auto mayEnd = [&](const std::string& uid) { return taskOwnedBy(ctx.db, request.logId, uid); };
    const auto settle = [&]() {
        bool alreadyDone = false;
        if (!ctx.db.markTaskFailed(request.logId, request.reason, &alreadyDone))
            return Settled{0, "unknown logId"};
        // Another computer of the user may have ended the task already: the
        // failure is acknowledged and kept in the reports, the task stays done.
        return Settled{1, alreadyDone ? "already done, failure kept in reports" : ""};
    };
    handleResult(ctx, req, res, "fail", false, parse, mayEnd, settle);
}

bool readNumberParam(const http::Request& req, const char* name, uint64_t max, uint64_t* out,
                     http::Response& res)
{
    if (!parseUnsigned(req.get_param_value(name), max, out)) {
        sendJson(res, 400, Json{{"error", std::string(name) + " is not a decimal number"}});
        res.cause = std::string(name) + " is not a decimal number";
        return false;
    }
    return true;
}

void answerPoll(http::Response& res, int64_t last, const std::vector<PushMessage>& messages)
{
    Metrics::instance().add(Metrics::Counter::PushesDelivered, static_cast<int64_t>(messages.size()));
    Json list = Json::array();
    for (const PushMessage& m : messages)
        list.push_back(Json{{"seq", m.seq}, {"data", m.data}});
    Json body;
    body["last"] = messages.empty() ? last : messages.back().seq;
    body["messages"] = std::move(list);
    sendJson(res, 200, body);
}

void answerWaitingRefused(http::Response& res)
{
    res.set_header("Retry-After", kRetryAfterSeconds);
    // Its place goes back at once: an idle connection waiting out the
    // Retry-After would hold the descriptor that a poll was refused for.
    res.set_header("Connection", "close");
    sendJson(res, 503, Json{{"error", "too many waiting polls"}});
    res.cause = "too many waiting polls (of all, or of this user)";
}

// Answers at once when there are messages above `since` (or the client is
// ahead); otherwise the poll waits in the hub without a thread, registered
// before the look at the database so no push in between is missed.
void waitForPushes(BackendContext& ctx, const std::string& uid, int64_t app, int64_t since,
                   std::chrono::seconds wait, http::Response& res)
{
    std::shared_ptr<http::DeferredAnswer> later = wait.count() > 0 ? res.defer() : nullptr;
    const PushHub::Deliver deliver = [later, &res](int64_t last, const std::vector<PushMessage>& messages) {
        if (later)
            later->answer([&](http::Response& r) { answerPoll(r, last, messages); });
        else
            answerPoll(res, last, messages);
    };
    uint64_t waiter = 0;
    bool mustRead = true;
    if (later) {
        switch (ctx.hub.wait(uid, app, since, PushHub::Clock::now() + wait, deliver, &waiter, &mustRead)) {
        case PushHub::Admission::Full:
            if (ctx.hub.takeLimitNotice())
                ctx.log.note("waiting polls at the limit: " + ctx.pollLimitText +
                                 "; more polls are answered 503 with Retry-After",
                             RequestLog::Level::Warning);
            later->answer(answerWaitingRefused);
            return;
        case PushHub::Admission::Stopping:
            waiter = 0;
            break;
        case PushHub::Admission::Waiting: {
            // A client that hangs up lets go of its place now, not at the
            // end of its wait.
            std::weak_ptr<http::DeferredAnswer> weak = later;
            PushHub& hub = ctx.hub;
            later->onClientGone([&hub, waiter, weak, since] {
                if (!hub.cancel(waiter))
                    return;
                if (auto answer = weak.lock())
                    answer->answer([since](http::Response& r) {
                        answerPoll(r, since, {});
                        r.status = 499;
                        r.cause = "the client hung up while it waited";
                    });
            });
            if (!mustRead)
                return;
            break;
        }
        }
    }
    const auto messages = ctx.db.pushSince(uid, app, since, kMaxPushPerAnswer);
    const int64_t last = ctx.db.lastPush(uid, app);
    // A client ahead of the server (its numbers come from an older data
    // folder) gets the current number at once and starts over from it.
    const bool ahead = since > last;
    if (!messages.empty() || ahead || waiter == 0) {
        if (waiter != 0)
            ctx.hub.cancel(waiter);
        deliver(last, messages);
    }
}

void handlePoll(BackendContext& ctx, const http::Request& req, http::Response& res)
{
    if (applyFault(ctx, "poll", req, res))
        return;
    std::string uid;
    const std::string refusal = requestUser(ctx, req, &uid);
    if (!refusal.empty()) {
        sendJson(res, 403, Json{{"error", refusal}});
        res.cause = refusal;
        return;
    }
    uint64_t appId = 0;
    if (!readNumberParam(req, "appId", std::numeric_limits<uint32_t>::max(), &appId, res))
        return;
    const int64_t app = static_cast<int64_t>(appId);
    // The console's list of online clients; a user's rows there are bounded.
    if (!ctx.hub.notePoll(uid, app, nowMillis())) {
        res.set_header("Retry-After", "60");
        sendJson(res, 429, Json{{"error", "too many application ids for this user"}});
        res.cause = "the user polls under too many application ids";
        return;
    }
    if (!req.has_param("since")) {
        answerPoll(res, ctx.db.lastPush(uid, app), {});
        return;
    }
    uint64_t since = 0;
    uint64_t wait = kMaxPollWaitSeconds;
    if (!readNumberParam(req, "since", static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &since,
                         res))
        return;
    if (req.has_param("wait") && !readNumberParam(req, "wait", 1u << 20, &wait, res))
        return;
    if (wait > static_cast<uint64_t>(kMaxPollWaitSeconds))
        wait = kMaxPollWaitSeconds;
    waitForPushes(ctx, uid, app, static_cast<int64_t>(since), std::chrono::seconds(wait), res);
}

// Alive: the process answers at all (liveness; no look at anything else).
void handleHealth(const http::Request&, http::Response& res)
{
    sendJson(res, 200, Json{{"status", "alive"}});
}

// Ready: the database and the object store answer and the process is not
// draining, so a load balancer may send it clients.
void handleReady(BackendContext& ctx, http::Response& res)
{
    Json body;
    std::string why;
    const bool draining = ctx.hub.isShuttingDown();
    const bool database = ctx.db.answers(&why);
    body["database"] = database ? "ok" : why;
    why.clear();
    const bool objects = ctx.store.answers(&why);
    body["objects"] = objects ? "ok" : why;
    const bool ready = database && objects && !draining;
    body["status"] = draining ? "draining" : ready ? "ready" : "not ready";
    sendJson(res, ready ? 200 : 503, body);
}

} // namespace

void installApiRoutes(http::Server& server, BackendContext& ctx)
{
    server.Get("/healthz", handleHealth);
    server.Get("/readyz", [&ctx](const http::Request&, http::Response& res) { handleReady(ctx, res); });
    server.Get("/1.0/check/isReportNew",
               [&ctx](const http::Request& req, http::Response& res) { handleTaskInfo(ctx, req, res); });
    server.Get("/1.0/check/getToken",
               [&ctx](const http::Request& req, http::Response& res) { handleToken(ctx, req, res); });
    server.Get("/1.0/report/report",
               [&ctx](const http::Request& req, http::Response& res) { handleReport(ctx, req, res); });
    server.Get("/1.0/report/fail",
               [&ctx](const http::Request& req, http::Response& res) { handleFail(ctx, req, res); });
    server.Get(
        "/1.0/push/poll", [&ctx](const http::Request& req, http::Response& res) { handlePoll(ctx, req, res); },
        http::Lane::Poll);
    // A body is read only for a request whose login ticket is good (an
    // HMAC, checked on the event loop): none of the log API's requests
    // need one, so this bounds what a stranger can make the server read.
    server.set_admission(
        [&ctx](const http::Request& req, http::Response& res) {
            std::string uid;
            const std::string refusal = ticketUser(ctx.secretKey, ctx.ticketMaxLifetime,
                                                   req.path == "/1.0/check/getToken" ? req.get_param_value("sign")
                                                                                     : req.get_header_value("Authorization"),
                                                   &uid);
            if (refusal.empty())
                return true;
            refuse(res, 403, refusal);
            return false;
        },
        false);
    server.set_error_handler([](const http::Request&, http::Response& res) {
        if (res.body.empty())
            refuse(res, res.status, "no such endpoint or method");
    });
}

} // namespace zb

