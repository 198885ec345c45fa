#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zb::http {

// What the HTTP library reports (a connection closed at a limit, a failed
// handshake, a socket error) goes to the log, but a flood of connections
// must not turn into a flood of lines: each text is written at most once a
// window, and the next time it is written it says how many like it were
// left out meanwhile.
class LibraryNotes {
public:
    static constexpr int64_t kWindowMs = 10000;
    // Texts remembered at once; past it the memory starts again (texts that
    // name a connection differ each time).
    static constexpr size_t kMaxTexts = 128;

    // The line to log for `text` at `nowMs`, or false when it is left out.
    bool admit(const std::string& text, int64_t nowMs, std::string* line);

private:
    struct Seen {
        int64_t loggedAt = 0;
        uint64_t leftOut = 0;
    };
    std::mutex m_lock;
    std::unordered_map<std::string, Seen> m_seen;
};

} // namespace zb::http
