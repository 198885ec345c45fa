#include "console/consoleapi.h"

#include "console/archivezip.h"

#include "protocol/backendcontext.h"
#include "base/clock.h"
#include "console/consoleassets.h"
#include "console/entryviewer.h"
#include "base/crypto.h"
#include "state/db.h"
#include "objects/objectstore.h"
#include "protocol/pushhub.h"
#include "protocol/requestlog.h"
#include "protocol/requestdata.h"
#include "base/textutil.h"

namespace zb {

namespace {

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

AdminAnswer json(const ApiResult& result)
{
    return json(result.status, result.body);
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

bool readBody(const AdminRequest& request, Json* body, std::string* problem)
{
    if (!parseJsonText(request.body, 1 << 20, 32, body, problem) || !body->is_object()) {
        if (problem->empty())
            *problem = "the body must be a JSON object";
        return false;
    }
    return true;
}

// The least role a route needs: reads are for every operator, asking for
// files and cancelling for operators, what deletes or governs for admins.
const char* neededRole(const std::string& method, const std::vector<std::string>& parts)
{
    if (method == "GET")
        return parts.size() > 1 && parts[1] == "operators" ? "admin" : "viewer";
    const std::string what = parts.size() > 1 ? parts[1] : std::string();
    if (what == "tasks" || what == "collections")
        return "operator";
    return "admin";
}

} // namespace

ConsoleApi::ConsoleApi(BackendContext& ctx, std::string adminToken)
    : m_ctx(ctx)
    , m_tokenHash(adminToken.empty() ? std::string() : sha256Hex(adminToken))
    , m_actions(ctx.db, &ctx.store, ctx.completeLock, [&ctx] { ctx.hub.notifyPushed(); })
{
    // Each change and retention round also gets its line in the request log.
    m_actions.setNote([&ctx](const std::string& line) { ctx.log.note(line); });
}

bool ConsoleApi::authorize(const AdminRequest& request, Actor* actor) const
{
    static const std::string kScheme = "Bearer ";
    const std::string& header = request.authorization;
    if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    // Only hashes are compared (and kept, for operators): the time taken
    // tells nothing of the length or of where a guess differs.
    const std::string hash = sha256Hex(header.substr(kScheme.size()));
    actor->address = request.address;
    if (!m_tokenHash.empty() && constantTimeEqual(hash, m_tokenHash)) {
        actor->name = "admin";
        actor->role = "admin";
        return true;
    }
    OperatorRecord op;
    if (!m_ctx.db.findOperatorByToken(hash, &op))
        return false;
    actor->name = op.name;
    actor->role = op.role;
    return true;
}

AdminAnswer ConsoleApi::handle(const AdminRequest& request)
{
    AdminAnswer answer;
    const std::vector<std::string> parts = splitPath(request.path);
    Actor actor;
    if (parts.empty() || parts[0] != "api") {
        const ConsoleAsset* asset = request.method == "GET" ? findConsoleAsset(request.path) : nullptr;
        if (!asset) {
            answer = error(404, "no such page");
        } else {
            answer.contentType = asset->contentType;
            answer.body = asset->text;
        }
    } else if (!authorize(request, &actor)) {
        answer = error(401, "an admin token is needed: Authorization: Bearer <token>");
        answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zentu console\"");
    } else if (roleRank(actor.role) < roleRank(neededRole(request.method, parts))) {
        answer = error(403, "the " + actor.role + " " + actor.name + " may not do this (it needs the role " +
                                neededRole(request.method, parts) + ")");
    } else {
        answer = route(request, parts, actor);
    }
    answer.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

AdminAnswer ConsoleApi::route(const AdminRequest& request, const std::vector<std::string>& parts,
                              const Actor& actor)
{
    const std::string& method = request.method;
    const size_t n = parts.size();
    const std::string what = n > 1 ? parts[1] : std::string();
    const bool get = method == "GET";
    const bool post = method == "POST";
    Json body;
    std::string problem;
    const auto withBody = [&](const std::function<ApiResult(const Json&)>& run) {
        if (!readBody(request, &body, &problem))
            return error(400, problem);
        return json(run(body));
    };
    if (what == "me" && n == 2 && get)
        return json(200, Json{{"name", actor.name}, {"role", actor.role}});
    if (what == "tasks") {
        if (n == 2 && get) {
            m_ctx.hub.flushPolls(); // when each user's client was last seen, up to now
            return json(listTasks(m_ctx.db, request.query));
        }
        if (n == 2 && post)
            return withBody([&](const Json& b) { return m_actions.addTask(actor, b); });
        if (n == 4 && post && parts[3] == "push")
            return json(m_actions.pushTask(actor, parts[2]));
        if (n == 4 && post && parts[3] == "cancel")
            return json(m_actions.cancelTask(actor, parts[2]));
    } else if (what == "uploads" && n == 2 && get) {
        return json(listUploads(m_ctx.db, request.query));
    } else if (what == "objects") {
        if (n == 2 && get)
            return json(listObjects(m_ctx.db, request.query));
        if (n == 3 && get)
            return downloadObject(parts[2]);
        if (n == 4 && post && parts[3] == "delete")
            return json(m_actions.deleteObject(actor, parts[2]));
        if (n == 4 && get && parts[3] == "entries")
            return json(m_actions.entries(parts[2]));
        if (n >= 5 && get && parts[3] == "entries")
            return EntryViewer(m_ctx.db, m_ctx.store).handle(request, parts);
    } else if (what == "reports" && n == 2 && get) {
        return json(listReports(m_ctx.db, request.query));
    } else if (what == "clients" && n == 2 && get) {
        m_ctx.hub.flushPolls(); // the polls of the last moment too
        return json(listClients(m_ctx.db, request.query, nowMillis()));
    } else if (what == "collections") {
        if (n == 2 && get)
            return json(listCollections(m_ctx.db, request.query));
        if (n == 2 && post) {
            m_ctx.hub.flushPolls(); // "every user that polled lately" includes the last moment
            return withBody([&](const Json& b) { return m_actions.addCollection(actor, b); });
        }
        if (n == 3 && get)
            return json(showCollection(m_ctx.db, parts[2]));
        if (n == 4 && get && parts[3] == "users")
            return json(listMembers(m_ctx.db, parts[2], request.query));
        if (n == 4 && post && parts[3] == "cancel")
            return json(m_actions.cancelCollection(actor, parts[2]));
        if (n == 4 && get && parts[3] == "download")
            return downloadCollection(parts[2]);
    } else if (what == "audit" && n == 2 && get) {
        return json(listAudit(m_ctx.db, request.query));
    } else if (what == "operators") {
        if (n == 2 && get)
            return json(m_actions.operators());
        if (n == 2 && post)
            return withBody([&](const Json& b) { return m_actions.addOperator(actor, b); });
        if (n == 4 && post && parts[3] == "remove")
            return json(m_actions.removeOperator(actor, parts[2]));
    } else if (what == "retention") {
        if (n == 2 && get)
            return json(m_actions.retention());
        if (n == 2 && post)
            return withBody([&](const Json& b) { return m_actions.setRetention(actor, b); });
        if (n == 3 && post && parts[2] == "run")
            return json(m_actions.applyRetention(actor));
    }
    return error(404, "no such route: " + method + " " + escapeForLog(request.path, 200));
}

AdminAnswer ConsoleApi::downloadCollection(const std::string& id)
{
    std::vector<ArchiveZip::Member> members;
    ApiResult refusal;
    if (!collectionArchives(m_ctx.db, id, &members, &refusal))
        return json(refusal);
    auto zip = std::make_shared<ArchiveZip>(m_ctx.store, std::move(members));
    AdminAnswer a;
    a.objectSize = zip->size();
    a.object = std::move(zip);
    a.contentType = "application/zip";
    a.headers.emplace_back("Content-Disposition", "attachment; filename=\"collection-" + id + ".zip\"");
    return a;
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

} // namespace zb
