#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace zb {

// Whether a request must look at the table of injected faults. Faults are
// rare (tests add them), requests are many: a request looks only while
// faults wait, after a sign that one was added, or when the last look is a
// second old. The signs: an add through this process; the stamp file that
// every add on the same SQLite file touches (another process: one stat(),
// no database); a PostgreSQL notification (raise()).
class FaultGate {
public:
    static constexpr int64_t kLookIntervalMs = 1000;

    FaultGate() = default;
    // Watches the stamp file of the processes sharing one SQLite file (none
    // on PostgreSQL, whose processes share no folder). Before any look.
    void watchStamp(const std::string& stampFile);

    // True when the caller should look; `*ticket` goes to looked().
    bool mustLook(uint64_t* ticket);
    // What that look found: whether any fault is left.
    void looked(uint64_t ticket, bool faultsLeft);
    // A fault was added (by this process or, as notified, by another).
    void raise();

    // Marks the stamp file for the processes that share the folder.
    static bool touch(const std::string& stampFile);
    static std::string stampFileIn(const std::string& dataDir);

private:
    struct Stamp {
        ino_t inode = 0;
        int64_t changedNs = -1;
        bool operator!=(const Stamp& other) const { return inode != other.inode || changedNs != other.changedNs; }
    };
    Stamp readStamp() const;

    std::string m_stampFile;
    std::mutex m_lock;
    uint64_t m_raised = 1; // above m_seen: the first request looks
    uint64_t m_seen = 0;
    bool m_waiting = false;
    Stamp m_stamp;
    int64_t m_lastLookMs = 0; // base/clock.h time, so tests move it
};

} // namespace zb
