#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace zb::http {

class Exchange;

// What a listener keeps of one connection between its requests: the
// exchange in progress (the event loop's alone) and where the connection
// stands, which the deadline sweeper reads from its own thread.
struct ConnectionSlot {
    enum class Phase {
        Headers, // waiting for a request's headers (also between requests)
        Body,    // reading a body from the client
        Held,    // the server's turn: a worker, a deferred answer, a wait for memory, the answer
    };

    std::shared_ptr<Exchange> current;
    int fd = -1;
    std::string peer; // "address:port", for notes

    std::atomic<Phase> phase{Phase::Headers};
    std::atomic<int64_t> phaseSinceMs{0};
    std::atomic<uint64_t> bodyBytes{0}; // of the body being read
    std::atomic<bool> chunked{false};

    // The sweeper's own: body byte counts it saw, oldest first, and the
    // phase start they belong to.
    std::deque<std::pair<int64_t, uint64_t>> samples;
    int64_t sampledPhase = -1;
    bool closing = false;

    void enter(Phase next, int64_t nowMs)
    {
        phaseSinceMs.store(nowMs);
        phase.store(next);
    }
};

} // namespace zb::http
