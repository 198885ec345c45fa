#pragma once

#include "objects/objectstore.h"

namespace zb {

// The embedded engine: parts in uploads/<upload id>/<n>.part and objects in
// objects/<key> under the data folder. Parts arrive through a temporary
// file (written in large pieces, flushed, renamed); complete joins them
// into the object, hashing as it copies, so each part is read once.
// Removals hold the data folder's StorageLock shared.
class FileObjectStore : public ObjectStore {
public:
    bool open(const std::string& dataDir, std::string* error);

    bool isShared() const override { return false; }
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
    void removeLeftovers(const std::function<bool(const std::string&)>& isLiveUpload) override;

    std::string partPath(const std::string& uploadId, int64_t number) const;
    std::string objectPath(const std::string& objectKey) const;

private:
    std::string m_uploads;
    std::string m_objects;
    std::string m_lockPath; // StorageLock: removals wait for a backup's pinning
};

} // namespace zb
