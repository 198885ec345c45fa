/*
 * Splits a request target into path and parameters and looks up values by name. The query is cut
 * at '&' and '=' before anything is decoded, so an encoded separator stays inside its name or
 * value. Parameters and headers are multimaps: a repeated name keeps each of its values, reached
 * by index.
 */
#include "http/httprequest.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace zb::http {

namespace {

template <typename Map>
std::string nthValue(const Map& map, const std::string& key, size_t index)
{
    // Equal keys keep their order of insertion, so index 0 is the first one sent. A missing key or
    // an index past the last gives an empty string, the same as a value that is empty.
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it, --index) {
        if (index == 0)
            return it->second;
    }
    return std::string();
}

} // namespace

bool Caseless::operator()(const std::string& a, const std::string& b) const
{
    // The map takes two names as equal when neither sorts before the other, so "Host" and "host"
    // share one range.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool Request::has_param(const std::string& key) const
{
    return params.count(key) > 0;
}

std::string Request::get_param_value(const std::string& key, size_t index) const
{
    return nthValue(params, key, index);
}

bool Request::has_header(const std::string& key) const
{
    return headers.count(key) > 0;
}

std::string Request::get_header_value(const std::string& key, size_t index) const
{
    return nthValue(headers, key, index);
}

std::string Request::decode(const std::string& text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must be there: "%41" becomes 'A', while "%4" at the end or "%zz" is copied
        // as it stands.
        if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
            continue;
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::vector<std::string> Request::queryItems(const std::string& query)
{
    std::vector<std::string> items;
    size_t pos = 0;
    // The bound includes the end, so "a&" gives "a" and an empty item, and an empty query gives
    // one empty item.
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        items.push_back(query.substr(pos, amp - pos));
        pos = amp + 1;
    }
    return items;
}

std::string Request::queryOf(const std::string& target)
{
    const auto question = target.find('?');
    return question == std::string::npos ? std::string() : target.substr(question + 1);
}

void Request::setTarget(const std::string& rawTarget)
{
    target = rawTarget;
    params.clear();
    // In a path '+' is an ordinary character; it stands for a space in the query alone.
    path = decode(rawTarget.substr(0, rawTarget.find('?')), false);
    if (rawTarget.find('?') == std::string::npos)
        return;
    for (const std::string& item : queryItems(queryOf(rawTarget))) {
        const auto eq = item.find('=');
        // Bare keys ("?uploads") are not parameters; callers read them from
        // the raw target.
        if (eq != std::string::npos && eq > 0)
            params.emplace(decode(item.substr(0, eq), true), decode(item.substr(eq + 1), true));
    }
}

} // namespace zb::http
