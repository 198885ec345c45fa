/*
 * Sends signed HTTP requests to an S3 service through libcurl and gathers the status, two headers
 * and the body of the answer in an S3Response. request() and upload() differ in the headers and
 * options they prepare; both go through perform(), which borrows an easy handle, sets the shared
 * options, runs the transfer and puts the handle back. A handle serves one request at a time and
 * the idle list is locked, so requests may run on several threads at once. xmlValues() then picks
 * single fields out of XML answers.
 */
#include "objects/s3client.h"

#include "base/metrics.h"

#include "base/crypto.h"

#include <curl/curl.h>

#include <cstring>

namespace zb {

namespace {

// libcurl calls this for each piece of the body as it comes in; returning another count than it
// was given would fail the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Takes the headers the store cares about from one header line.
size_t collectHeader(char* data, size_t size, size_t count, void* user)
{
    auto* response = static_cast<S3Response*>(user);
    // The data has no terminating zero, so the line is copied by its length. A status line such as
    // "HTTP/1.1 200 OK" has no colon and is passed over.
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive: "ETag" and "etag" must both be found.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        // Cuts blanks and the line end; a value of blanks alone becomes empty. The quotes around
        // an ETag stay, and the ETag is later sent back to S3 with them.
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        if (name == "etag")
            response->etag = value;
        else if (name == "content-length")
            response->contentLength = std::strtoll(value.c_str(), nullptr, 10);
    }
    return size * count;
}

std::string unescapeXml(std::string text)
{
    // The ampersand must come last: "&amp;lt;" stands for the text "&lt;", and decoding it first
    // would let the next step turn that into "<".
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : kEntities) {
        // The search goes on behind the replaced character, so "&amp;amp;" becomes "&amp;" and is
        // not decoded twice.
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::strlen(entity), plain);
    }
    return text;
}

} // namespace

// Answers without an XML error body, such as those to HEAD, show the status alone.
std::string S3Response::describe() const
{
    if (status == 0)
        return error.empty() ? std::string("no answer") : error;
    const auto codes = xmlValues(body, "Code");
    return "HTTP " + std::to_string(status) + (codes.empty() ? std::string() : " (" + codes.front() + ")");
}

S3Client::S3Client(std::string endpoint, std::string accessKey, std::string secretKey, std::string region)
    : m_endpoint(std::move(endpoint))
    , m_credentials(accessKey + ":" + secretKey)
    , m_signing("aws:amz:" + region + ":s3")
{
    // Paths start with a slash, so one left at the end of the endpoint would be doubled in the
    // URL.
    while (!m_endpoint.empty() && m_endpoint.back() == '/')
        m_endpoint.pop_back();
}

// Frees the idle handles only; a handle still out on a request is not in the list, so requests
// must have ended before this runs.
S3Client::~S3Client()
{
    for (CURL* handle : m_idle)
        curl_easy_cleanup(handle);
}

// The handle returned last goes out first. The reset clears its options but keeps its open
// connections, which is what makes re-use worthwhile.
CURL* S3Client::takeHandle()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_idle.empty()) {
            CURL* handle = m_idle.back();
            m_idle.pop_back();
            curl_easy_reset(handle);
            return handle;
        }
    }
    return curl_easy_init();
}

// The list is not capped: it grows to the largest number of requests that ran at the same time.
void S3Client::giveBack(CURL* handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_idle.push_back(handle);
}

// True says only that the transfer was run. One that failed also returns true, with status 0 and
// the reason in response->error.
bool S3Client::perform(const std::string& path, const std::string& query, curl_slist* headers,
                       const std::function<void(CURL*)>& setMethod, S3Response* response)
{
    CURL* handle = takeHandle();
    if (!handle) {
        curl_slist_free_all(headers);
        response->error = "cannot make a curl handle";
        return false;
    }
    // A bare key ("?uploads") is signed wrongly by libcurl; "uploads=" is
    // the same request to S3 and signed right.
    const std::string url = m_endpoint + path + (query.empty() ? std::string() : "?" + query);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, m_signing.c_str());
    curl_easy_setopt(handle, CURLOPT_USERPWD, m_credentials.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its timeouts, as a program with several threads needs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // Gives up after 30 seconds below one byte per second. There is no limit on the whole
    // transfer, so a long one that keeps moving may finish.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response->body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, response);
    // Comes after the shared options, so a method can override them.
    setMethod(handle);
    const CURLcode rc = curl_easy_perform(handle);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response->status);
    } else {
        response->error = curl_easy_strerror(rc);
        // A transfer that broke off may have brought headers and part of a body; status 0 marks
        // them as no answer.
        response->status = 0;
    }
    // libcurl does not copy the list, so it must live until the transfer is over. The idle handle
    // still points to it and to the response until takeHandle() resets it.
    curl_slist_free_all(headers);
    giveBack(handle);
    return true;
}

S3Response S3Client::request(const std::string& method, const std::string& path, const std::string& query,
                             const std::string& body, const std::vector<std::string>& headers)
{
    // libcurl signs the payload's hash but does not send it; S3 wants it.
    curl_slist* list = curl_slist_append(nullptr, ("x-amz-content-sha256: " + sha256Hex(body)).c_str());
    for (const std::string& h : headers)
        list = curl_slist_append(list, h.c_str());
    // "Expect:" to drop 100-continue would be signed as a header that is
    // never sent (S3 answers SignatureDoesNotMatch); RGW answers the 100 at once.
    S3Response response;
    const bool ran = perform(path, query, list, [&](CURL* handle) {
        if (method == "HEAD") {
            // Without this libcurl would wait for a body that a HEAD answer does not have.
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else if (method != "GET") {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
            // The body as post fields: libcurl hashes them for the signature.
            if (method != "DELETE" || !body.empty()) {
                // The length is set explicitly because a body may contain zero bytes. libcurl only
                // borrows the data, which outlives the transfer since perform() returns after it.
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
            }
        }
    }, &response);
    // No answer or a failure of the store's own (a 4xx is an answer about
    // the request: a missing object, an unknown upload).
    if (ran && (response.status == 0 || response.status >= 500))
        Metrics::instance().add(Metrics::Counter::ObjectStoreErrors);
    return response;
}

namespace {

// A negative count from the source aborts the transfer, which then ends with status 0.
size_t readSource(char* buffer, size_t size, size_t count, void* user)
{
    const auto* source = static_cast<const S3Client::BodySource*>(user);
    const ssize_t n = (*source)(buffer, size * count);
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

} // namespace

// Blocks the calling thread until the transfer ends and calls `source` on that thread.
S3Response S3Client::upload(const std::string& path, const std::string& query, int64_t length,
                            const BodySource& source)
{
    // libcurl signs with this header's value as the payload's hash.
    curl_slist* list = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    S3Response response;
    // The result can be ignored: without a handle the response already has status 0 and an error
    // text.
    perform(path, query, list, [&](CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, readSource);
        curl_easy_setopt(handle, CURLOPT_READDATA, &source);
    }, &response);
    return response;
}

// A plain text search, not a parser: an opening tag with attributes is not matched, and a missing
// closing tag ends the search with the values found so far.
std::vector<std::string> xmlValues(const std::string& xml, const std::string& tag)
{
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        const size_t end = xml.find(close, at);
        if (end == std::string::npos)
            break;
        out.push_back(unescapeXml(xml.substr(at, end - at)));
        at = end + close.size();
    }
    return out;
}

} // namespace zb
