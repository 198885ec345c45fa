#pragma once

#include "objects/s3client.h"
#include "objects/objectstore.h"

namespace zb {

// Objects in one bucket of an S3-compatible store (Ceph RadosGW, ...), so
// any number of server processes share them. An upload is an S3 multipart
// upload of the object's final key: part n of the client is part n+1 of
// S3 (S3 counts from 1), its ETag kept in the part's row; complete sends
// the rows' ETags. The store must accept parts of 2 MiB (RadosGW:
// "rgw multipart min part size = 2097152"; its default is 5 MiB).
class S3ObjectStore : public ObjectStore {
public:
    // `location` is "s3://BUCKET"; the key file holds the access key and
    // the secret key, one per line.
    bool open(const ObjectStoreOptions& options, std::string* error);

    // For tests and first set-up: makes the bucket (an existing one is fine).
    bool createBucket(std::string* error);

    bool isShared() const override { return true; }
    bool answers(std::string* error) override;
    bool beginUpload(const std::string& uploadId, const std::string& objectKey, std::string* storeRef,
                     std::string* error) override;
    std::unique_ptr<PartSink> openPart(const UploadRecord& upload, int64_t number) override;
    bool listParts(const UploadRecord& upload, std::vector<PartRecord>* parts) override;
    bool completeUpload(const UploadRecord& upload, const std::vector<PartRecord>& parts,
                        const std::string& objectKey, int64_t* size, std::string* sha256,
                        std::string* error, const JoinWatch& watch = JoinWatch()) override;
    void dropUpload(const UploadRecord& upload, bool completed) override;

    int64_t objectSize(const std::string& objectKey) override;
    std::unique_ptr<ObjectReader> openObject(const std::string& objectKey) override;
    void removeObject(const std::string& objectKey) override;
    void removeLeftovers(const std::function<bool(const std::string&)>&) override {}

private:
    std::string objectPath(const std::string& objectKey) const;

    std::string m_bucket;
    std::unique_ptr<S3Client> m_client;
};

// "s3://BUCKET" -> BUCKET; empty when it is not such a location.
std::string s3BucketOf(const std::string& location);

} // namespace zb
