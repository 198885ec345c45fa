/*
 * Keeps one map entry per exact text, guarded by the mutex, with the time it was last written and
 * the number of repeats suppressed since, which the next admitted line reports and resets.
 */
#include "http/librarynotes.h"

namespace zb::http {

bool LibraryNotes::admit(const std::string& text, int64_t nowMs, std::string* line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_seen.find(text);
    if (found != m_seen.end() && nowMs - found->second.loggedAt < kWindowMs) {
        ++found->second.leftOut;
        return false;
    }
    if (found == m_seen.end()) {
        if (m_seen.size() >= kMaxTexts)
            m_seen.clear();
        found = m_seen.emplace(text, Seen{}).first;
    }
    *line = text;
    // With 3 repeats left out and 12500 ms since the last line, this adds " (3 more like it in the
    // last 12 s)"; the division drops the fraction.
    if (found->second.leftOut > 0)
        *line += " (" + std::to_string(found->second.leftOut) + " more like it in the last " +
                 std::to_string((nowMs - found->second.loggedAt) / 1000) + " s)";
    found->second.loggedAt = nowMs;
    found->second.leftOut = 0;
    return true;
}

} // namespace zb::http
