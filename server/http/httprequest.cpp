#include "httprequest.h"

#include <strings.h>

namespace zb::http {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

template <typename Map>
std::string nthValue(const Map& map, const std::string& key, size_t index)
{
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
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

void Request::setTarget(const std::string& rawTarget)
{
    target = rawTarget;
    params.clear();
    const auto question = rawTarget.find('?');
    path = decode(rawTarget.substr(0, question), false);
    if (question == std::string::npos)
        return;
    const std::string query = rawTarget.substr(question + 1);
    size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string item = query.substr(pos, amp - pos);
        const auto eq = item.find('=');
        // Bare keys ("?uploads") are not parameters; callers read them from
        // the raw target.
        if (eq != std::string::npos && eq > 0)
            params.emplace(decode(item.substr(0, eq), true), decode(item.substr(eq + 1), true));
        pos = amp + 1;
    }
}

} // namespace zb::http
