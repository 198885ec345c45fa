#include "faults.h"

#include "db.h"
#include "pushhub.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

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
    } else if (fault.action == "drop") {
        decision.action = FaultDecision::Action::Drop;
    }
    return decision;
}

namespace {

bool endpointMatches(const sockaddr_storage& addr, const std::string& host, int port)
{
    char text[INET6_ADDRSTRLEN] = {0};
    int actualPort = -1;
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        actualPort = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        actualPort = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    return actualPort == port && host == text;
}

} // namespace

bool dropConnection(const httplib::Request& req)
{
    // The HTTP library keeps the socket to itself; the connection is found
    // by its two end points among this process's sockets. Only shutdown() is
    // called: the library still owns the descriptor and closes it.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool dropped = false;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir))
            continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (endpointMatches(local, req.local_addr, req.local_port) &&
            endpointMatches(peer, req.remote_addr, req.remote_port)) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            dropped = true;
            break;
        }
    }
    closedir(dir);
    return dropped;
}

} // namespace zb
