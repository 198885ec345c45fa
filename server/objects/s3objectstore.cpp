#include "objects/s3objectstore.h"

#include "base/files.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace zb {

namespace {

// An object's key in S3 comes from ObjectStore::objectKeyFor (hex, a dot,
// hex); anything else never reaches a URL.
bool isPlainKey(const std::string& key)
{
    return !key.empty() && key.size() < 200 &&
           std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; });
}

bool isBucketName(const std::string& bucket)
{
    return bucket.size() >= 3 && bucket.size() <= 63 &&
           std::all_of(bucket.begin(), bucket.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
           });
}

// The part's bytes are kept in memory (at most one part, 2 MiB) and sent
// as one UploadPart by finish().
class S3PartSink : public PartSink {
public:
    S3PartSink(S3Client& client, std::string path, std::string query, bool allowed)
        : m_client(client)
        , m_path(std::move(path))
        , m_query(std::move(query))
        , m_open(allowed)
    {
        m_bytes.reserve(static_cast<size_t>(ObjectStore::kPartSize));
    }

    bool isOpen() const override { return m_open; }
    bool write(const char* data, size_t length) override
    {
        if (!m_open)
            return false;
        m_bytes.append(data, length);
        return true;
    }
    int64_t size() const override { return static_cast<int64_t>(m_bytes.size()); }
    bool finish(std::string* error) override
    {
        const S3Response r = m_client.request("PUT", m_path, m_query, m_bytes);
        if (!r.ok() || r.etag.empty()) {
            *error = "the object store refused the part: " + r.describe();
            return false;
        }
        m_etag = r.etag;
        return true;
    }
    bool publish(std::string* etag) override
    {
        if (m_etag.empty())
            return false;
        *etag = m_etag;
        return true;
    }

private:
    S3Client& m_client;
    std::string m_path;
    std::string m_query;
    std::string m_bytes;
    std::string m_etag;
    bool m_open;
};

// Ranged GETs of a few MiB each; the listener reads 64 KiB at a time.
class S3ObjectReader : public ObjectReader {
public:
    static constexpr int64_t kWindow = 4 * 1024 * 1024;

    S3ObjectReader(S3Client& client, std::string path)
        : m_client(client)
        , m_path(std::move(path))
    {
    }

    ssize_t read(int64_t offset, char* buffer, size_t length) override
    {
        if (offset < m_start || offset >= m_start + static_cast<int64_t>(m_window.size())) {
            const std::string range =
                "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kWindow - 1);
            S3Response r = m_client.request("GET", m_path, std::string(), std::string(), {range});
            if (r.status == 416)
                return 0;
            if (!r.ok())
                return -1;
            m_start = offset;
            m_window = std::move(r.body);
            if (m_window.empty())
                return 0;
        }
        const size_t from = static_cast<size_t>(offset - m_start);
        const size_t take = std::min(length, m_window.size() - from);
        std::copy_n(m_window.data() + from, take, buffer);
        return static_cast<ssize_t>(take);
    }

private:
    S3Client& m_client;
    std::string m_path;
    int64_t m_start = 0;
    std::string m_window;
};

std::string completeBody(const std::vector<PartRecord>& parts)
{
    std::string xml = "<CompleteMultipartUpload>";
    for (const PartRecord& p : parts)
        xml += "<Part><PartNumber>" + std::to_string(p.number + 1) + "</PartNumber><ETag>" + p.etag +
               "</ETag></Part>";
    return xml + "</CompleteMultipartUpload>";
}

bool readKeyFile(const std::string& path, std::string* key, std::string* secret, std::string* error)
{
    std::string text;
    if (!readWholeFile(path, &text, 4096)) {
        *error = "cannot read the S3 key file " + path;
        return false;
    }
    const auto lineEnd = text.find('\n');
    *key = text.substr(0, lineEnd);
    *secret = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1);
    for (std::string* s : {key, secret}) {
        const auto cut = s->find_first_of("\r\n");
        if (cut != std::string::npos)
            s->erase(cut);
    }
    if (key->empty() || secret->empty()) {
        *error = "the S3 key file " + path + " needs the access key and the secret key, one per line";
        return false;
    }
    return true;
}

} // namespace

std::string s3BucketOf(const std::string& location)
{
    const std::string scheme = "s3://";
    if (location.rfind(scheme, 0) != 0)
        return std::string();
    std::string bucket = location.substr(scheme.size());
    while (!bucket.empty() && bucket.back() == '/')
        bucket.pop_back();
    return bucket;
}

bool S3ObjectStore::open(const ObjectStoreOptions& options, std::string* error)
{
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_bucket = s3BucketOf(options.location);
    if (!isBucketName(m_bucket)) {
        *error = "\"" + options.location + "\" does not name a bucket (s3://BUCKET, lower case)";
        return false;
    }
    if (options.s3Endpoint.rfind("http://", 0) != 0 && options.s3Endpoint.rfind("https://", 0) != 0) {
        *error = "--s3-endpoint must be an http:// or https:// URL";
        return false;
    }
    std::string key;
    std::string secret;
    if (!readKeyFile(options.s3KeyFile, &key, &secret, error))
        return false;
    m_client = std::make_unique<S3Client>(options.s3Endpoint, key, secret, options.s3Region);
    return true;
}

bool S3ObjectStore::answers(std::string* error)
{
    const S3Response r = m_client->request("HEAD", "/" + m_bucket, std::string());
    if (r.ok())
        return true;
    *error = "the bucket " + m_bucket + " does not answer: " + r.describe();
    return false;
}

bool S3ObjectStore::createBucket(std::string* error)
{
    const S3Response r = m_client->request("PUT", "/" + m_bucket, std::string());
    if (r.ok() || r.status == 409)
        return true;
    *error = "cannot create the bucket " + m_bucket + ": " + r.describe();
    return false;
}

std::string S3ObjectStore::objectPath(const std::string& objectKey) const
{
    return "/" + m_bucket + "/" + objectKey;
}

bool S3ObjectStore::beginUpload(const std::string&, const std::string& objectKey, std::string* storeRef,
                                std::string* error)
{
    if (!isPlainKey(objectKey)) {
        *error = "bad object key";
        return false;
    }
    const S3Response r = m_client->request("POST", objectPath(objectKey), "uploads=");
    const auto ids = xmlValues(r.body, "UploadId");
    if (!r.ok() || ids.empty() || ids.front().empty()) {
        *error = "the object store did not start the upload: " + r.describe();
        return false;
    }
    *storeRef = ids.front();
    return true;
}

std::unique_ptr<PartSink> S3ObjectStore::openPart(const UploadRecord& upload, int64_t number)
{
    const std::string key = objectKeyFor(upload.name, upload.uploadId);
    const std::string query =
        "partNumber=" + std::to_string(number + 1) + "&uploadId=" + s3Escape(upload.storeRef);
    return std::make_unique<S3PartSink>(*m_client, objectPath(key), query,
                                        isPlainKey(key) && !upload.storeRef.empty());
}

bool S3ObjectStore::listParts(const UploadRecord& upload, std::vector<PartRecord>* parts)
{
    parts->clear();
    const std::string key = objectKeyFor(upload.name, upload.uploadId);
    if (!isPlainKey(key) || upload.storeRef.empty())
        return false;
    std::string marker = "0";
    for (;;) {
        // Parameters in sorted order, as the signature has them.
        const std::string query = "max-parts=1000&part-number-marker=" + marker + "&uploadId=" + s3Escape(upload.storeRef);
        const S3Response r = m_client->request("GET", objectPath(key), query);
        if (!r.ok())
            return false;
        const auto numbers = xmlValues(r.body, "PartNumber");
        const auto etags = xmlValues(r.body, "ETag");
        const auto sizes = xmlValues(r.body, "Size");
        if (numbers.size() != etags.size() || numbers.size() != sizes.size())
            return false;
        for (size_t i = 0; i < numbers.size(); ++i)
            parts->push_back(PartRecord{std::stoll(numbers[i]) - 1, std::stoll(sizes[i]), etags[i]});
        const auto truncated = xmlValues(r.body, "IsTruncated");
        const auto next = xmlValues(r.body, "NextPartNumberMarker");
        if (truncated.empty() || truncated.front() != "true" || next.empty() || next.front() == marker)
            return true;
        marker = next.front();
    }
}

bool S3ObjectStore::completeUpload(const UploadRecord& upload, const std::vector<PartRecord>& parts,
                                   const std::string& objectKey, int64_t* size, std::string* sha256,
                                   std::string* error)
{
    if (!isPlainKey(objectKey) || objectKey != objectKeyFor(upload.name, upload.uploadId)) {
        *error = "bad object key";
        return false;
    }
    const S3Response r = m_client->request("POST", objectPath(objectKey), "uploadId=" + s3Escape(upload.storeRef),
                                           completeBody(parts), {"Content-Type: application/xml"});
    // S3 may answer 200 and still report an error in the body.
    if (!r.ok() || r.body.find("<Error>") != std::string::npos) {
        *error = "the object store did not complete the upload: " + r.describe();
        return false;
    }
    int64_t expected = 0;
    for (const PartRecord& p : parts)
        expected += p.size;
    const int64_t stored = objectSize(objectKey);
    if (stored != expected) {
        *error = "the object store holds " + std::to_string(stored) + " bytes, not " + std::to_string(expected);
        return false;
    }
    *size = stored;
    // The bytes went to S3 and were never read back here.
    sha256->clear();
    return true;
}

void S3ObjectStore::dropUpload(const UploadRecord& upload, bool completed)
{
    const std::string key = objectKeyFor(upload.name, upload.uploadId);
    if (completed || !isPlainKey(key) || upload.storeRef.empty())
        return;
    m_client->request("DELETE", objectPath(key), "uploadId=" + s3Escape(upload.storeRef));
}

int64_t S3ObjectStore::objectSize(const std::string& objectKey)
{
    if (!isPlainKey(objectKey))
        return -1;
    const S3Response r = m_client->request("HEAD", objectPath(objectKey), std::string());
    return r.ok() ? r.contentLength : -1;
}

std::unique_ptr<ObjectReader> S3ObjectStore::openObject(const std::string& objectKey)
{
    if (objectSize(objectKey) < 0)
        return nullptr;
    return std::make_unique<S3ObjectReader>(*m_client, objectPath(objectKey));
}

void S3ObjectStore::removeObject(const std::string& objectKey)
{
    if (isPlainKey(objectKey))
        m_client->request("DELETE", objectPath(objectKey), std::string());
}

} // namespace zb
