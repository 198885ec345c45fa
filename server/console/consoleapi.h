#pragma once

#include "console/adminactions.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zb {

struct BackendContext;
class ObjectReader;

// A request to the console listener, as the HTTP layer parsed it.
struct AdminRequest {
    std::string method;
    std::string path; // decoded, without the query
    std::map<std::string, std::string> query;
    std::string body;
    std::string authorization; // the Authorization header's value
    std::string address;       // the client's address
};

// The answer: a body, or a stored object to stream (a download).
struct AdminAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::shared_ptr<ObjectReader> object;
    int64_t objectSize = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The admin API under "/api/" and the console's page, script and style at
// "/", "/console.js" and "/console.css". The page and its files are public
// (they hold no data); every API route needs "Authorization: Bearer
// <token>": the admin token of the data folder, or an operator's, whose
// role decides what it may do (viewer: read; operator: also ask for files
// and cancel; admin: also delete, retention and operators). Reads are GET,
// every change is a POST and leaves an audit row. Answers are pure
// functions of the request and the back end's state, so the HTTP layer
// only carries bytes.
class ConsoleApi {
public:
    ConsoleApi(BackendContext& ctx, std::string adminToken);

    AdminAnswer handle(const AdminRequest& request);

    // The house-keeping round's retention (the audit log keeps no row for it).
    AdminActions::RetentionRun applyRetention() { return m_actions.runRetention(); }
    void expireCollections() { m_actions.expireCollections(); }

private:
    bool authorize(const AdminRequest& request, Actor* actor) const;
    AdminAnswer route(const AdminRequest& request, const std::vector<std::string>& parts, const Actor& actor);

    AdminAnswer downloadObject(const std::string& name);
    AdminAnswer downloadCollection(const std::string& id);

    BackendContext& m_ctx;
    std::string m_tokenHash;
    AdminActions m_actions;
};

} // namespace zb
