#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace zb {

// One S3 answer: status (0: no answer), the headers we read, the body.
struct S3Response {
    long status = 0;
    std::string body;
    std::string etag;
    int64_t contentLength = -1;
    std::string error; // transport failure, when status is 0

    bool ok() const { return status >= 200 && status < 300; }
    // "HTTP 403 (AccessDenied)" or the transport failure, for logs and errors.
    std::string describe() const;
};

// Requests to an S3-compatible service, signed with AWS Signature V4 by
// libcurl. Easy handles are kept for re-use, so requests share connections.
class S3Client {
public:
    S3Client(std::string endpoint, std::string accessKey, std::string secretKey, std::string region);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    // `path` is "/bucket" or "/bucket/key" (already safe for a URL); `query`
    // is the query without "?", its parameters in sorted order (the order
    // the signature puts them in).
    S3Response request(const std::string& method, const std::string& path, const std::string& query,
                       const std::string& body = std::string(),
                       const std::vector<std::string>& headers = {});

    // Gives the next bytes of a streamed body into `buffer` (at most
    // `length`): the count, 0 at its end, -1 to abort the request.
    using BodySource = std::function<ssize_t(char* buffer, size_t length)>;
    // A PUT whose body of `length` bytes is read from `source` as it is
    // sent, never held whole; signed with an unsigned payload (the bytes are
    // not all known when the request starts).
    S3Response upload(const std::string& path, const std::string& query, int64_t length, const BodySource& source);

    const std::string& endpoint() const { return m_endpoint; }

private:
    CURL* takeHandle();
    void giveBack(CURL* handle);
    // Runs one request on a kept handle with what every request shares and
    // what `setMethod` adds, taking `headers` over; false when no handle
    // could be had (nothing was sent).
    bool perform(const std::string& path, const std::string& query, curl_slist* headers,
                 const std::function<void(CURL*)>& setMethod, S3Response* response);

    std::string m_endpoint;
    std::string m_credentials;
    std::string m_signing;
    std::mutex m_lock;
    std::vector<CURL*> m_idle;
};

// The text of every <tag>...</tag> in an XML answer, in order, unescaped.
std::vector<std::string> xmlValues(const std::string& xml, const std::string& tag);

} // namespace zb
