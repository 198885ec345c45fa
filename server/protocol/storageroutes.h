#pragma once

namespace zb::http {
class Server;
}

namespace zb {

struct BackendContext;

// Object storage: initiate, part, last part, complete, file information and
// download of "/<name>", each checked against the request's upload token.
void installStorageRoutes(http::Server& server, BackendContext& ctx);

} // namespace zb
