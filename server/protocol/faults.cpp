#include "protocol/faults.h"

#include "state/db.h"
#include "protocol/pushhub.h"

#include "http/httprequest.h"

#include <sys/socket.h>

#include <algorithm>

namespace zb {

const std::vector<std::string>& faultKinds()
{
    static const std::vector<std::string> kinds = {"token",   "taskinfo", "report",   "fail",
                                                   "poll",    "initiate", "part",     "lastpart",
                                                   "complete", "fileinfo", "download"};
    return kinds;
}

bool isFaultKind(const std::string& kind)
{
    const auto& kinds = faultKinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

FaultInjector::FaultInjector(BackendDb& db, PushHub& hub)
    : m_db(db)
    , m_hub(hub)
{
}

FaultDecision FaultInjector::next(const std::string& kind)
{
    FaultDecision decision;
    FaultRecord fault;
    if (!m_db.takeFault(kind, &fault))
        return decision;
    if (fault.action == "stall") {
        m_hub.sleepFor(fault.value);
    } else if (fault.action == "status") {
        decision.action = FaultDecision::Action::Status;
        decision.status = static_cast<int>(fault.value);
    } else if (fault.action == "code0") {
        decision.action = FaultDecision::Action::Code0;
    } else if (fault.action == "drop" || fault.action == "reset") {
        decision.action = FaultDecision::Action::Drop;
        decision.reset = fault.action == "reset";
    }
    return decision;
}

bool dropConnection(const http::Request& req, bool reset)
{
    if (reset)
        return resetSocket(req.socket_fd);
    // Only shutdown() here: the listener still owns the descriptor, finds
    // the connection dead when it answers, and closes it.
    return req.socket_fd >= 0 && ::shutdown(req.socket_fd, SHUT_RDWR) == 0;
}

bool resetSocket(int fd)
{
    if (fd < 0)
        return false;
    // With a zero linger an abortive end sends RST, not FIN. Disconnecting
    // (connect with AF_UNSPEC) ends the connection that way now, whatever
    // the owner of the descriptor writes or closes afterwards.
    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0)
        return false;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return ::connect(fd, &unspecified, sizeof unspecified) == 0;
}

} // namespace zb
