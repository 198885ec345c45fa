/*
 * Holds an answer's headers and its body or provider until the listener sends them; installing a
 * provider empties the body.
 */
#include "http/httpresponse.h"

namespace zb::http {

void Response::set_content(const std::string& content, const std::string& contentType)
{
    body = content;
    set_header("Content-Type", contentType);
}

void Response::set_header(const std::string& key, const std::string& value)
{
    // The multimap would keep the old value beside the new one, so all entries of that name, in
    // whatever case, go first.
    headers.erase(key);
    headers.emplace(key, value);
}

bool Response::has_header(const std::string& key) const
{
    return headers.count(key) > 0;
}

std::string Response::get_header_value(const std::string& key) const
{
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

void Response::set_content_provider(int64_t size, const std::string& contentType, ContentProvider provider)
{
    m_provider = std::move(provider);
    m_providedSize = size;
    body.clear();
    set_header("Content-Type", contentType);
}

} // namespace zb::http
