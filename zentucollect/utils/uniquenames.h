#pragma once

// Hands out names that no earlier call of the same object has handed out:
// a name already taken gets the first free number, "a.log" becoming
// "a (2).log" and a folder "logs" becoming "logs (2)". Names are bytes (an
// entry name need not be valid UTF-8); within a path ("top/a.log") the number
// goes into the last part. Each call costs about the same whatever the number
// of names taken before, also when all of them are the same name.

#include <string>
#include <unordered_map>
#include <unordered_set>

class UniqueNames {
public:
    // With `ignoreCase`, names that differ only in letter case count as the
    // same, so an archive unpacks without clashes on systems that ignore case.
    explicit UniqueNames(bool ignoreCase) : m_ignoreCase(ignoreCase) {}

    std::string take(const std::string& name, bool bFolder);
    void clear();
    // How many names were handed out.
    std::size_t count() const { return m_taken.size(); }

    // The numbered form of a name, without any check.
    static std::string numbered(const std::string& name, unsigned number, bool bFolder);

private:
    std::string key(const std::string& name) const;

    bool m_ignoreCase;
    std::unordered_set<std::string> m_taken;
    // Per name first handed out: the number to try next, so a run of one
    // name never tries the numbers it has already used.
    std::unordered_map<std::string, unsigned> m_next;
};
