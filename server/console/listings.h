#pragma once

// The paged lists of the admin API, one implementation for the console's
// routes and the admin command line, so `tasks --json` and GET /api/tasks
// give the same bytes for the same question.

#include "protocol/requestdata.h"

#include <cstdint>
#include <map>
#include <string>

namespace zb {

class BackendDb;

// A list request: parameter name -> value, as the query of the route
// (`uid`, `state`, `q`, `sort`, `order`, `limit`, `cursor`, ...).
using ListParams = std::map<std::string, std::string>;

// An answer of the admin API: its status and JSON (an error is
// {"error": "..."}).
struct ApiResult {
    int status = 200;
    Json body;
};

constexpr int64_t kDefaultPageRows = 100;
constexpr int64_t kMaxPageRows = 1000;

// The page's answer is {"items": [...], "next": CURSOR or null, "sort",
// "order", "limit"}; a parameter that is not the listing's, or a value
// that cannot match anything (uid=abc), is a 400 naming it.
ApiResult listTasks(BackendDb& db, const ListParams& params);
ApiResult listUploads(BackendDb& db, const ListParams& params);
ApiResult listReports(BackendDb& db, const ListParams& params);
ApiResult listClients(BackendDb& db, const ListParams& params, int64_t nowMs);
ApiResult listObjects(BackendDb& db, const ListParams& params);
ApiResult listAudit(BackendDb& db, const ListParams& params);

} // namespace zb
