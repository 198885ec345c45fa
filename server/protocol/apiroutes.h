#pragma once

namespace zb::http {
class Server;
}

namespace zb {

struct BackendContext;

// The log API ("/1.0/check/...", "/1.0/report/...") and the push long-poll.
void installApiRoutes(http::Server& server, BackendContext& ctx);

} // namespace zb
