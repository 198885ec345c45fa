#pragma once

namespace zb::http {
class Server;
}

namespace zb {

class ConsoleApi;

// Carries the console listener's requests to the ConsoleApi and its answers
// back, streaming downloads from the object store.
void installConsoleRoutes(http::Server& server, ConsoleApi& api);

} // namespace zb
