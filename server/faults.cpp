#include "faults.h"

#include "db.h"
#include "pushhub.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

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

// An end point as /proc/net/tcp{,6} writes it: the address bytes in groups of
// four, each group printed as a host-order 32-bit hex number, then the port.
std::string procNetEndpoint(const std::string& host, int port)
{
    unsigned char bytes[16];
    size_t length = 0;
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1)
        length = 4;
    else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1)
        length = 16;
    else
        return std::string();
    std::string out;
    char group[16];
    for (size_t i = 0; i < length; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        std::snprintf(group, sizeof group, "%08X", word);
        out += group;
    }
    std::snprintf(group, sizeof group, ":%04X", static_cast<unsigned>(port) & 0xffff);
    return out + group;
}

// The socket inode of the TCP connection between two end points, 0 if none.
unsigned long connectionInode(const std::string& local, const std::string& remote)
{
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (localField == local && remoteField == remote && inode != 0)
                return inode;
        }
    }
    return 0;
}

// The descriptor of a socket inode, found by the link names alone: no other
// thread's descriptor is touched while looking.
int descriptorOfInode(unsigned long inode)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && wanted == std::string(target, static_cast<size_t>(n))) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

bool dropConnection(const httplib::Request& req)
{
    // The HTTP library keeps the socket to itself; the connection is found
    // by its two end points in the kernel's table. Only shutdown() is called
    // on it: the library still owns the descriptor and closes it.
    const std::string local = procNetEndpoint(req.local_addr, req.local_port);
    const std::string remote = procNetEndpoint(req.remote_addr, req.remote_port);
    if (local.empty() || remote.empty())
        return false;
    const unsigned long inode = connectionInode(local, remote);
    const int fd = inode == 0 ? -1 : descriptorOfInode(inode);
    return fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0;
}

} // namespace zb
