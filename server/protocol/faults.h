#pragma once

// Faults injected for tests: an admin command queues them in the database,
// and each request of the named kind takes the oldest one left.

#include <cstdint>
#include <string>
#include <vector>

namespace zb::http {
class Request;
}

namespace zb {

class BackendDb;
class PushHub;

// Request kinds that can be faulted.
const std::vector<std::string>& faultKinds();
bool isFaultKind(const std::string& kind);

struct FaultDecision {
    enum class Action { None, Status, Code0, Drop };
    Action action = Action::None;
    int status = 0;
    // A drop that resets the connection (RST) instead of closing it.
    bool reset = false;
};

class FaultInjector {
public:
    FaultInjector(BackendDb& db, PushHub& hub);

    // Takes the next fault for a request of `kind`. A stall is served here
    // (the request then goes on normally); other faults are for the caller.
    FaultDecision next(const std::string& kind);

private:
    BackendDb& m_db;
    PushHub& m_hub;
};

// Shuts down the connection a request arrived on, without an answer; with
// `reset`, the peer gets a reset (RST) instead of an orderly end.
bool dropConnection(const http::Request& req, bool reset = false);

// Resets a connected TCP socket at once: the peer reads ECONNRESET. The
// descriptor stays open (its owner closes it) but is no longer connected.
bool resetSocket(int fd);

} // namespace zb
