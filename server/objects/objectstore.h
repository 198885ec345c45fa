#pragma once

#include "state/records.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zb {

class Sha256Stream;

// Sees every byte an engine joins into an object, in order, as it joins
// them; false stops the join, which then fails.
using JoinWatch = std::function<bool(const char* data, size_t length)>;

// Appends one file to the descriptor `out`, feeding `hash` (and `watch`,
// when given) and adding the bytes to *copied; false on any read or write
// error, or when `watch` refuses.
bool appendFile(const std::string& path, int out, Sha256Stream* hash, int64_t* copied,
                const JoinWatch& watch = JoinWatch());

// Where stored objects live: the file system of the data folder (default)
// or an S3 bucket ("s3://BUCKET").
struct ObjectStoreOptions {
    std::string location;   // empty: the data folder's objects/ and uploads/
    std::string s3Endpoint; // "http://host:port" of the S3 service
    std::string s3KeyFile;  // access key and secret key, one per line
    std::string s3Region = "us-east-1";
    // The key file that objects are sealed with (empty: DIR/objects-key);
    // made on first use when `createKey` (the server), else only read.
    std::string keyFile;
    bool createKey = false;
};

// Receives one part's bytes. finish() makes them durable (S3: sends them),
// publish() then makes them the part of that number (a re-sent part
// replaces the old one); the caller records the part in between or after.
class PartSink {
public:
    virtual ~PartSink() = default;
    virtual bool isOpen() const = 0;
    virtual bool write(const char* data, size_t length) = 0;
    virtual int64_t size() const = 0;
    virtual bool finish(std::string* error) = 0;
    // *etag: the store's name of the part's bytes, needed to complete.
    virtual bool publish(std::string* etag) = 0;
    // Why the last step failed (with errno's text), for the log.
    virtual std::string error() const { return std::string(); }
    // The part's length when the client told it, before the first byte.
    virtual void expectLength(int64_t length) { (void)length; }
    // Takes what it can of `data` without waiting: *taken bytes; when that
    // is short of `length`, `wake` runs once (on any thread) when there is
    // room again. False on an error.
    virtual bool offer(const char* data, size_t length, size_t* taken, const std::function<void()>& wake)
    {
        (void)wake;
        *taken = length;
        return write(data, length);
    }
};

// Reads a stored object by offset; one version, even if the object is
// replaced while it is read.
class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    // Bytes read (0 at the end), -1 on an error.
    virtual ssize_t read(int64_t offset, char* buffer, size_t length) = 0;
    // After a -1: what went wrong, when there is more to say than a failed read.
    virtual std::string error() const { return std::string(); }
};

// Stored objects and the multipart uploads that make them, over one of the
// engines. Object keys come from objectKeyFor(): client texts never become
// file names or keys. Every object appears under its key only when whole.
class ObjectStore {
public:
    static constexpr int64_t kPartSize = 2 * 1024 * 1024;

    virtual ~ObjectStore() = default;

    // The engine `options` name, opened and sealing what it stores with the
    // install's key (sealedobjectstore.h); null (with an error) when it cannot be.
    static std::unique_ptr<ObjectStore> open(const ObjectStoreOptions& options, const std::string& dataDir,
                                             std::string* error);
    // The engine alone, storing bytes as they come.
    static std::unique_ptr<ObjectStore> openEngine(const ObjectStoreOptions& options, const std::string& dataDir,
                                                   std::string* error);
    // A new key per upload, so the object it replaces stays intact until
    // the database points at the new one.
    static std::string objectKeyFor(const std::string& name, const std::string& uploadId);

    // True when several server processes can share this store.
    virtual bool isShared() const = 0;
    // Whether the store answers now (readiness); the reason when not.
    virtual bool answers(std::string* error) = 0;
    // Starts an upload that will become `objectKey`; *storeRef is kept with
    // the upload's row and handed back in UploadRecord::storeRef.
    virtual bool beginUpload(const std::string& uploadId, const std::string& objectKey, std::string* storeRef,
                             std::string* error) = 0;
    virtual std::unique_ptr<PartSink> openPart(const UploadRecord& upload, int64_t number) = 0;
    // The parts the store holds, to rebuild rows a crash lost.
    virtual bool listParts(const UploadRecord& upload, std::vector<PartRecord>* parts) = 0;
    // Makes `parts` (0..n-1, in order) the object `objectKey`; gives its size
    // and SHA-256 (empty when the engine does not read what it stores, and
    // then `watch` is never called either).
    virtual bool completeUpload(const UploadRecord& upload, const std::vector<PartRecord>& parts,
                                const std::string& objectKey, int64_t* size, std::string* sha256,
                                std::string* error, const JoinWatch& watch = JoinWatch()) = 0;
    // Drops an upload's parts: after it completed (`completed`), or when
    // it is abandoned.
    virtual void dropUpload(const UploadRecord& upload, bool completed) = 0;

    // Size of a stored object, -1 when it is not there.
    virtual int64_t objectSize(const std::string& objectKey) = 0;
    virtual std::unique_ptr<ObjectReader> openObject(const std::string& objectKey) = 0;
    virtual void removeObject(const std::string& objectKey) = 0;

    // Removes what an interrupted run left: temporary files, and the parts
    // of uploads that `isLiveUpload` no longer knows.
    virtual void removeLeftovers(const std::function<bool(const std::string&)>& isLiveUpload) = 0;
};

// Upload ids are 32 lower-case hex characters; anything else is unknown.
bool isWellFormedUploadId(const std::string& uploadId);

} // namespace zb
