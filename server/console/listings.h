#pragma once

// The paged lists of the admin API, one implementation for the console's
// routes and the admin command line, so `tasks --json` and GET /api/tasks
// give the same bytes for the same question.

#include "protocol/requestdata.h"
#include "state/db.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
// Collections (collections.cpp): the list, one with its counts by state,
// and its users' rows; counts and rows come from one classification.
ApiResult listCollections(BackendDb& db, const ListParams& params);
ApiResult showCollection(BackendDb& db, const std::string& id);
ApiResult listMembers(BackendDb& db, const std::string& id, const ListParams& params);

// What reading pages needs, for the listings of other files.
bool readPagingOf(const char* listing, const ListParams& params, PageRequest* out, std::string* problem);
bool onlyParams(const ListParams& params, const std::vector<std::string>& filters, std::string* problem);
Json pageAnswer(const PageRequest& request, bool more, const PageKey& last, Json items);

} // namespace zb
