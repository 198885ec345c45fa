#pragma once

#include "http/httprequest.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zb::http {

class DeferredAnswer;

// Reads up to `length` bytes of an answer at `offset`: the count, 0 at
// the end, -1 on an error.
using ContentProvider = std::function<ssize_t(int64_t offset, char* buffer, size_t length)>;

// What a handler answers. Status -1 until set: 200 then, or 206 when a
// provided answer is cut to the request's Range.
class Response {
public:
    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    int status = -1;
    Headers headers;
    std::string body;
    // Why a request was refused or failed, as the code knew it (an engine's
    // error, errno): written to the request log, never sent.
    std::string cause;

    void set_content(const std::string& content, const std::string& contentType);
    void set_header(const std::string& key, const std::string& value);
    bool has_header(const std::string& key) const;
    std::string get_header_value(const std::string& key) const;

    // Answers `size` bytes read through `provider` as they are sent; the
    // listener serves one byte range of them when asked.
    void set_content_provider(int64_t size, const std::string& contentType, ContentProvider provider);
    bool hasProvider() const { return static_cast<bool>(m_provider); }
    const ContentProvider& provider() const { return m_provider; }
    int64_t providedSize() const { return m_providedSize; }
    void dropProvider() { m_provider = nullptr; }

    // The handler answers later through the returned object, from any
    // thread; it must not touch this response after the call. Null where
    // the route cannot wait.
    std::shared_ptr<DeferredAnswer> defer() { return m_defer ? m_defer() : nullptr; }
    void setDeferHook(std::function<std::shared_ptr<DeferredAnswer>()> hook) { m_defer = std::move(hook); }

private:
    std::function<std::shared_ptr<DeferredAnswer>()> m_defer;
    ContentProvider m_provider;
    int64_t m_providedSize = 0;
};

} // namespace zb::http
