#include "admin/commandline.h"

#include <algorithm>

namespace zb {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

CommandLine::CommandLine(std::vector<std::string> valued, std::vector<std::string> flags,
                         std::map<std::string, std::string> aliases)
    : m_valued(std::move(valued))
    , m_flags(std::move(flags))
    , m_aliases(std::move(aliases))
{
}

bool CommandLine::parse(const std::vector<std::string>& args, std::string* error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            if (arg == "--") {
                m_positional.insert(m_positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
                break;
            }
            m_positional.push_back(arg);
            continue;
        }
        const auto alias = m_aliases.find(arg);
        if (alias != m_aliases.end())
            arg = alias->second;
        std::string name = arg;
        std::string value;
        bool inlineValue = false;
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        if (contains(m_flags, name)) {
            if (inlineValue) {
                *error = name + " takes no value";
                return false;
            }
            m_values[name] = "1";
        } else if (contains(m_valued, name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    *error = name + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            m_values[name] = value;
        } else {
            *error = "unknown option " + name;
            return false;
        }
    }
    return true;
}

bool CommandLine::has(const std::string& name) const
{
    return m_values.count(name) != 0;
}

std::string CommandLine::value(const std::string& name, const std::string& fallback) const
{
    const auto it = m_values.find(name);
    return it == m_values.end() ? fallback : it->second;
}

bool CommandLine::number(const std::string& name, long long min, long long max, long long* out,
                         std::string* error) const
{
    if (!has(name))
        return true;
    const std::string text = value(name);
    long long v = 0;
    bool ok = !text.empty() && text.size() <= 18;
    size_t start = 0;
    const bool negative = ok && text[0] == '-';
    if (negative)
        start = 1;
    ok = ok && start < text.size();
    for (size_t i = start; ok && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            ok = false;
        else
            v = v * 10 + (text[i] - '0');
    }
    if (negative)
        v = -v;
    if (!ok || v < min || v > max) {
        *error = name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    *out = v;
    return true;
}

} // namespace zb
