/*
 * Finds a free name by testing each candidate's key against the keys already handed out, starting
 * from a number remembered per name.
 */
#include "utils/uniquenames.h"

#include <QString>

std::string UniqueNames::numbered(const std::string& name, unsigned number, bool bFolder)
{
    const std::string mark = " (" + std::to_string(number) + ")";
    const std::string::size_type slash = name.rfind('/');
    const std::string::size_type partStart = slash == std::string::npos ? 0 : slash + 1;
    // Only a dot past the first character of the last part splits the name: with 2, "top/a.log"
    // gives "top/a (2).log" but "my.dir/a" gives "my.dir/a (2)".
    const std::string::size_type dot = bFolder ? std::string::npos : name.rfind('.');
    // A dot that begins the name (".profile") marks no suffix.
    if (dot == std::string::npos || dot <= partStart)
        return name + mark;
    return name.substr(0, dot) + mark + name.substr(dot);
}

std::string UniqueNames::key(const std::string& name) const
{
    if (!m_ignoreCase)
        return name;
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toStdString();
}

std::string UniqueNames::take(const std::string& name, bool bFolder)
{
    const std::string own = key(name);
    if (m_taken.insert(own).second)
        return name;
    unsigned& next = m_next.try_emplace(own, 2u).first->second;
    for (;; ++next) {
        std::string candidate = numbered(name, next, bFolder);
        // A numbered form may itself be taken: after "a (2).log" and "a.log", a second "a.log"
        // moves on to "a (3).log".
        if (m_taken.insert(key(candidate)).second) {
            ++next;
            return candidate;
        }
    }
}

void UniqueNames::clear()
{
    m_taken.clear();
    m_next.clear();
}
