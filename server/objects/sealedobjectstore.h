#pragma once

#include "objects/objectkeyring.h"
#include "objects/objectstore.h"

#include <memory>

namespace zb {

// Seals what any engine stores (objectseal.h): parts are sealed as they
// arrive, with the key ring's current key, and objects are opened when
// read; objects stored before sealing (no header) are read as they are.
// Sizes, part sizes and SHA-256 towards the callers are those of the plain
// bytes.
class SealedObjectStore : public ObjectStore {
public:
    SealedObjectStore(std::unique_ptr<ObjectStore> engine, std::unique_ptr<ObjectKeyRing> keys);

    bool isShared() const override { return m_engine->isShared(); }
    bool answers(std::string* error) override { return m_engine->answers(error); }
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
    void removeObject(const std::string& objectKey) override { m_engine->removeObject(objectKey); }
    void removeLeftovers(const std::function<bool(const std::string&)>& isLiveUpload) override
    {
        m_engine->removeLeftovers(isLiveUpload);
    }

    enum class Sealing { Missing, Plain, CurrentKey, OtherKey };
    // How an object is stored, to tell what a key rotation must rewrite.
    Sealing sealingOf(const std::string& objectKey);
    ObjectKeyRing& keys() { return *m_keys; }
    ObjectStore& engine() { return *m_engine; }

private:
    std::unique_ptr<ObjectStore> m_engine;
    std::unique_ptr<ObjectKeyRing> m_keys;
};

} // namespace zb
