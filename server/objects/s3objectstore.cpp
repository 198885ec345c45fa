/*
 * Keeps objects in an S3 bucket by turning each upload into an S3 multipart upload. beginUpload()
 * gets an id from the service; it comes back as the record's storeRef when parts are sent, listed,
 * completed or dropped, and the object key is worked out again from the record's name and upload
 * id. open() must succeed first, because it makes the client the requests go through. Sinks and
 * readers borrow that client, so they must be gone before the store is. Parts count from 0 here
 * and from 1 in S3.
 */
#include "objects/s3objectstore.h"

#include "base/files.h"
#include "base/textutil.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zb {

namespace {

// An object's key in S3 comes from ObjectStore::objectKeyFor (hex, a dot,
// hex); anything else never reaches a URL.
bool isPlainKey(const std::string& key)
{
    // Slashes, percent signs and blanks are out, so a key that passes can stand in a URL path
    // without encoding.
    return !key.empty() && key.size() < 200 &&
           std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; });
}

bool isBucketName(const std::string& bucket)
{
    // Follows S3's length limits of 3 to 63 characters; a slash is refused, so a location cannot
    // carry a path behind its bucket.
    return bucket.size() >= 3 && bucket.size() <= 63 &&
           std::all_of(bucket.begin(), bucket.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
           });
}

// With its length told, a part streams to one UploadPart as it arrives:
// the listener offers pieces, a thread of the part sends them through
// libcurl, and at most kPipeBytes wait between the two (the listener's
// reads wait beyond). Without a length the part is gathered (at most one
// part) and sent by finish().
class S3PartSink : public PartSink {
public:
    // Bounds the memory of a streamed part however slowly S3 takes the bytes.
    static constexpr size_t kPipeBytes = 256 * 1024;

    // `query` must already be encoded and sorted. When `allowed` is false the sink exists but
    // refuses bytes, which the caller sees through isOpen().
    S3PartSink(S3Client& client, std::string path, std::string query, bool allowed)
        : m_client(client)
        , m_path(std::move(path))
        , m_query(std::move(query))
        , m_open(allowed)
    {
    }

    // A part dropped before finish() aborts its request, so S3 gets no complete body. The join
    // must come before the members go away: the thread uses them, and destroying a joinable
    // std::thread ends the program.
    ~S3PartSink() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_aborted = !m_ended;
        }
        m_changed.notify_all();
        if (m_sender.joinable())
            m_sender.join();
    }

    bool isOpen() const override { return m_open; }
    // Must come before the first byte, since it chooses between streaming and gathering; a length
    // of 0 or less means gathering.
    void expectLength(int64_t length) override { m_length = length; }

    // A part with a told length goes through offer() instead, because only that way can it wait
    // for room.
    bool write(const char* data, size_t length) override
    {
        if (!m_open || m_length > 0)
            return false;
        m_bytes.append(data, length);
        m_size += static_cast<int64_t>(length);
        return true;
    }

    // With 200 KiB waiting in the pipe and 100 KiB offered, 56 KiB are taken and `wake` is kept
    // until the sender has read some. Bytes beyond the told length, or a request that has already
    // failed, give false.
    bool offer(const char* data, size_t length, size_t* taken, const std::function<void()>& wake) override
    {
        *taken = 0;
        if (m_length <= 0)
            return write(data, length) && (*taken = length, true);
        // m_size can be read without the lock: the sender's thread does not touch it.
        if (!m_open || m_size + static_cast<int64_t>(length) > m_length)
            return false;
        // The thread starts with the first offer, so a part that gets no bytes opens no request.
        if (!m_sender.joinable())
            m_sender = std::thread([this] { send(); });
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_failed)
            return false;
        // Drops the bytes already sent, so that the room below counts only those still waiting.
        if (m_read > 0) {
            m_pipe.erase(0, m_read);
            m_read = 0;
        }
        const size_t room = kPipeBytes > m_pipe.size() ? kPipeBytes - m_pipe.size() : 0;
        *taken = std::min(room, length);
        m_pipe.append(data, *taken);
        m_size += static_cast<int64_t>(*taken);
        // Stored under the same lock the sender reads with, so room made right after this cannot
        // go unnoticed.
        if (*taken < length)
            m_wake = wake;
        m_changed.notify_all();
        return true;
    }

    int64_t size() const override { return m_size; }

    // Blocks until S3 has answered. A gathered part is sent here in one request; for a streamed
    // part only the end is marked and the sender waited for.
    bool finish(std::string* error) override
    {
        if (m_length <= 0) {
            const S3Response r = m_client.request("PUT", m_path, m_query, m_bytes);
            return took(r, error);
        }
        // A length was told but nothing was offered, so there is no request to end.
        if (!m_sender.joinable()) {
            *error = "the part has none of its " + std::to_string(m_length) + " bytes";
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Short of its length the request must not end as if whole.
            m_ended = m_size == m_length;
            m_aborted = !m_ended;
        }
        m_changed.notify_all();
        // After the join no other thread is left, so m_sent is read below without the lock.
        m_sender.join();
        // A part of the wrong length is refused even if the service reported success.
        if (m_size != m_length && m_sent.ok()) {
            *error = "the part has " + std::to_string(m_size) + " of its " + std::to_string(m_length) + " bytes";
            return false;
        }
        return took(m_sent, error);
    }

    // S3 holds the part once finish() has succeeded, so nothing is sent here; before that there is
    // no ETag and this returns false.
    bool publish(std::string* etag) override
    {
        if (m_etag.empty())
            return false;
        *etag = m_etag;
        return true;
    }

    std::string error() const override { return m_error; }

private:
    // A success without an ETag counts as a refusal, because the upload cannot be completed
    // without naming it.
    bool took(const S3Response& r, std::string* error)
    {
        if (!r.ok() || r.etag.empty()) {
            m_error = "the object store refused the part: " + r.describe();
            *error = m_error;
            return false;
        }
        m_etag = r.etag;
        return true;
    }

    // The sender's thread: one UploadPart whose body is the pipe.
    void send()
    {
        S3Response r = m_client.upload(m_path, m_query, m_length, [this](char* buffer, size_t length) -> ssize_t {
            std::function<void()> wake;
            ssize_t n = 0;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                // Sleeps until there are bytes, the part is whole, or it is given up. Once it is
                // whole and the pipe is empty, the count below is 0, which tells libcurl that the
                // body ends.
                m_changed.wait(lock, [&] { return m_aborted || m_ended || m_read < m_pipe.size(); });
                // Checked before the bytes still waiting, so an aborted part stops at once.
                if (m_aborted)
                    return -1;
                n = static_cast<ssize_t>(std::min(length, m_pipe.size() - m_read));
                std::copy_n(m_pipe.data() + m_read, n, buffer);
                m_read += static_cast<size_t>(n);
                if (m_read == m_pipe.size()) {
                    m_pipe.clear();
                    m_read = 0;
                }
                // Taking the callback out makes it run once. It is called after the lock is
                // released, since a wake that went straight into offer() would block on m_lock.
                wake.swap(m_wake);
            }
            if (wake)
                wake();
            return n;
        });
        std::function<void()> wake;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // m_failed makes later offers return false; without it a listener would wait for room
            // that no one makes any more.
            m_sent = std::move(r);
            m_failed = !m_sent.ok();
            wake.swap(m_wake);
        }
        // A listener waiting for room learns of the failure at its next offer.
        if (wake)
            wake();
    }

    S3Client& m_client;
    std::string m_path;
    std::string m_query;
    std::string m_bytes; // a part without a told length
    std::string m_etag;
    std::string m_error;
    bool m_open;
    // Above 0 the part is streamed; otherwise it is gathered in m_bytes.
    int64_t m_length = -1;
    // Bytes accepted from the listener, not bytes sent.
    int64_t m_size = 0;

    // Guards the members from m_pipe to m_sent while the sender's thread runs.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_pipe;
    // Where the unsent bytes start in m_pipe; what lies before has gone to libcurl.
    size_t m_read = 0;
    // Every byte of the told length is in the pipe, so the sender may drain it and end the body.
    bool m_ended = false;
    // The request must break off instead of ending normally.
    bool m_aborted = false;
    bool m_failed = false;
    std::function<void()> m_wake;
    S3Response m_sent;
    std::thread m_sender;
};

// Ranged GETs of a few MiB each; the listener reads 64 KiB at a time.
class S3ObjectReader : public ObjectReader {
public:
    // One request serves 64 reads of 64 KiB; each open reader may hold this much in memory.
    static constexpr int64_t kWindow = 4 * 1024 * 1024;

    S3ObjectReader(S3Client& client, std::string path)
        : m_client(client)
        , m_path(std::move(path))
    {
    }

    // Serves reads from the window and fetches a new one when the offset lies outside it. A read
    // stops at the window's end and may be short: at offset 4194300 of a window starting at 0 it
    // gives 4 bytes, and the next read fetches from 4194304.
    ssize_t read(int64_t offset, char* buffer, size_t length) override
    {
        if (offset < m_start || offset >= m_start + static_cast<int64_t>(m_window.size())) {
            // Both ends of an HTTP range are included, hence the - 1: offset 0 asks for bytes 0 to
            // 4194303.
            const std::string range =
                "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kWindow - 1);
            S3Response r = m_client.request("GET", m_path, std::string(), std::string(), {range});
            // The offset is at or behind the object's end, which is a normal end and not an error.
            if (r.status == 416)
                return 0;
            if (!r.ok())
                return -1;
            // Offset and bytes change together and only after a success, so a failed fetch leaves
            // the old window usable.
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

// S3 wants the parts in rising order, so the caller must pass them sorted. The ETags go back as
// they were received.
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
        // Cuts a carriage return from files with CRLF line ends, and anything after the secret's
        // own line.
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

// Only takes the scheme and trailing slashes off; whether the rest can be a bucket's name is
// checked by open().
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
    // libcurl's global setup belongs before its other use and should run once per process, however
    // many stores are opened.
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

// One HEAD of the bucket tests the connection, the keys and the bucket together.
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
    // S3 answers 409 when the bucket already exists, so calling this again succeeds.
    if (r.ok() || r.status == 409)
        return true;
    *error = "cannot create the bucket " + m_bucket + ": " + r.describe();
    return false;
}

// The key goes in unencoded, so it must have passed isPlainKey().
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
    // S3 makes its own upload id, which is why the caller's id is not used here.
    const S3Response r = m_client->request("POST", objectPath(objectKey), "uploads=");
    const auto ids = xmlValues(r.body, "UploadId");
    if (!r.ok() || ids.empty() || ids.front().empty()) {
        *error = "the object store did not start the upload: " + r.describe();
        return false;
    }
    *storeRef = ids.front();
    return true;
}

// Sends nothing yet. Part 0 becomes partNumber=1, and the storeRef is encoded because it is the
// service's text and may hold characters a query cannot.
std::unique_ptr<PartSink> S3ObjectStore::openPart(const UploadRecord& upload, int64_t number)
{
    const std::string key = objectKeyFor(upload.name, upload.uploadId);
    const std::string query =
        "partNumber=" + std::to_string(number + 1) + "&uploadId=" + percentEncoded(upload.storeRef);
    return std::make_unique<S3PartSink>(*m_client, objectPath(key), query,
                                        isPlainKey(key) && !upload.storeRef.empty());
}

// Asks for pages of up to 1000 parts until S3 reports no more. On false, *parts may hold the pages
// read before the failure.
bool S3ObjectStore::listParts(const UploadRecord& upload, std::vector<PartRecord>* parts)
{
    parts->clear();
    const std::string key = objectKeyFor(upload.name, upload.uploadId);
    if (!isPlainKey(key) || upload.storeRef.empty())
        return false;
    // S3 lists the parts after the marker, and its numbers start at 1, so 0 begins with the first.
    std::string marker = "0";
    for (;;) {
        // Parameters in sorted order, as the signature has them.
        const std::string query = "max-parts=1000&part-number-marker=" + marker + "&uploadId=" + percentEncoded(upload.storeRef);
        const S3Response r = m_client->request("GET", objectPath(key), query);
        if (!r.ok())
            return false;
        const auto numbers = xmlValues(r.body, "PartNumber");
        const auto etags = xmlValues(r.body, "ETag");
        const auto sizes = xmlValues(r.body, "Size");
        // The three lists are paired by position, which works only when they are equally long.
        if (numbers.size() != etags.size() || numbers.size() != sizes.size())
            return false;
        for (size_t i = 0; i < numbers.size(); ++i)
            parts->push_back(PartRecord{std::stoll(numbers[i]) - 1, std::stoll(sizes[i]), etags[i]});
        const auto truncated = xmlValues(r.body, "IsTruncated");
        const auto next = xmlValues(r.body, "NextPartNumberMarker");
        // A marker that does not move would ask for the same page for ever, so it ends the loop
        // too.
        if (truncated.empty() || truncated.front() != "true" || next.empty() || next.front() == marker)
            return true;
        marker = next.front();
    }
}

bool S3ObjectStore::completeUpload(const UploadRecord& upload, const std::vector<PartRecord>& parts,
                                   const std::string& objectKey, int64_t* size, std::string* sha256,
                                   std::string* error, const JoinWatch&)
{
    // S3 ties a multipart upload to the key it was begun with, so another key cannot be completed
    // from this record.
    if (!isPlainKey(objectKey) || objectKey != objectKeyFor(upload.name, upload.uploadId)) {
        *error = "bad object key";
        return false;
    }
    const S3Response r = m_client->request("POST", objectPath(objectKey), "uploadId=" + percentEncoded(upload.storeRef),
                                           completeBody(parts), {"Content-Type: application/xml"});
    // S3 may answer 200 and still report an error in the body.
    if (!r.ok() || r.body.find("<Error>") != std::string::npos) {
        *error = "the object store did not complete the upload: " + r.describe();
        return false;
    }
    int64_t expected = 0;
    for (const PartRecord& p : parts)
        expected += p.size;
    // Compares what S3 stored with the sum of the parts' sizes. An object that cannot be found
    // gives -1 and fails here too.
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

// S3 discards the parts itself on completion, so only an abandoned upload needs the DELETE. Its
// answer is not looked at, as there is no way to report it.
void S3ObjectStore::dropUpload(const UploadRecord& upload, bool completed)
{
    const std::string key = objectKeyFor(upload.name, upload.uploadId);
    if (completed || !isPlainKey(key) || upload.storeRef.empty())
        return;
    m_client->request("DELETE", objectPath(key), "uploadId=" + percentEncoded(upload.storeRef));
}

// Gives -1 for a refused or failed request as well as for a missing object, so callers cannot tell
// these apart.
int64_t S3ObjectStore::objectSize(const std::string& objectKey)
{
    if (!isPlainKey(objectKey))
        return -1;
    const S3Response r = m_client->request("HEAD", objectPath(objectKey), std::string());
    return r.ok() ? r.contentLength : -1;
}

std::unique_ptr<ObjectReader> S3ObjectStore::openObject(const std::string& objectKey)
{
    // Costs one HEAD, but lets a missing object show as null here and not as an error at the first
    // read.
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
