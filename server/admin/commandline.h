#pragma once

#include <map>
#include <string>
#include <vector>

namespace zb {

// Options of one command: "--name value", "--name=value", flags, and
// positional words. Only the declared options are accepted.
class CommandLine {
public:
    // `valued` options take a value, `flags` do not; "-o" style short names
    // may be given as aliases ("-o" -> "--output").
    CommandLine(std::vector<std::string> valued, std::vector<std::string> flags,
                std::map<std::string, std::string> aliases = {});

    bool parse(const std::vector<std::string>& args, std::string* error);

    bool has(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback = std::string()) const;
    const std::vector<std::string>& positional() const { return m_positional; }

    // Reads a whole decimal option in [min, max]; false (with an error) when
    // it is present but not such a number.
    bool number(const std::string& name, long long min, long long max, long long* out,
                std::string* error) const;

private:
    std::vector<std::string> m_valued;
    std::vector<std::string> m_flags;
    std::map<std::string, std::string> m_aliases;
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_positional;
};

} // namespace zb
