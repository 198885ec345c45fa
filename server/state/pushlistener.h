#pragma once

#include <mutex>
#include <string>

typedef struct pg_conn PGconn;

namespace zb {

// A PostgreSQL connection of its own that LISTENs on the push channel, so a
// push made through any server process wakes the waiters of every other one
// at once, without polling the tables.
class PushListener {
public:
    static constexpr const char* kChannel = "zentu_push";
    // The payload of a notification that a fault was added, not a push.
    static constexpr const char* kFaultsNote = "faults";

    explicit PushListener(std::string location);
    ~PushListener();
    PushListener(const PushListener&) = delete;
    PushListener& operator=(const PushListener&) = delete;

    // Waits at most `timeoutMs` for a notification; true when one came. A
    // lost connection is opened again (pushes in the gap are caught by the
    // caller's look at the high-water mark).
    // *faults: one of them told of an added fault.
    bool waitForSignal(int timeoutMs, bool* faults);

private:
    bool connect();
    bool drain(bool* faults);

    std::string m_location;
    std::mutex m_lock;
    PGconn* m_conn = nullptr;
};

} // namespace zb
