#pragma once

#include <cstddef>
#include <string>

namespace zb {

// How the process's open-file limit is shared out. Every waiting poll holds
// a descriptor for as long as it waits; if polls could take them all, an
// ordinary request (a token, a part, the database's next connection) would
// find none and time out unanswered. So a reserve is kept apart: half of it
// for ordinary connections on the API listener, a quarter for the storage
// listener, an eighth for the console (and the metrics listener), the rest
// for the process itself (database, object store, log, event loops). Polls beyond what is left are answered
// 503 with Retry-After.
class DescriptorBudget {
public:
    // `limit`: the open-file limit; `requestedPolls`: --max-polls (0: as
    // many as the limit allows).
    DescriptorBudget(size_t limit, size_t requestedPolls);

    // The open-file limit of this process now.
    static size_t processLimit();

    size_t limit() const { return m_limit; }
    size_t reserve() const { return m_reserve; }
    size_t polls() const { return m_polls; }
    // Connections each listener may hold at once.
    size_t apiConnections() const { return m_polls + m_reserve / 2; }
    size_t storageConnections() const { return m_reserve / 4; }
    size_t consoleConnections() const { return m_reserve / 8; }
    // --max-polls asked for more than the limit holds.
    bool pollsCut() const { return m_cut; }
    // "15904 waiting polls (open-file limit 20000, 4096 kept for other requests)"
    std::string describe() const;

private:
    size_t m_limit;
    size_t m_reserve;
    size_t m_polls;
    bool m_cut = false;
};

} // namespace zb
