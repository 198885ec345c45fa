/*
 * Picks a storage engine from the options, opens it and wraps it in a store that seals with the
 * install's key. open() gets the engine first and the key ring second, and a failure at either
 * step returns null and frees what was made so far. Beside that stand the rules for upload ids and
 * object keys, and the copy loop for joining files.
 */
#include "objects/objectstore.h"

#include "base/crypto.h"
#include "base/files.h"
#include "objects/fileobjectstore.h"
#include "objects/s3objectstore.h"
#include "objects/sealedobjectstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zb {

// Upper-case hex is refused as well, so an id has one spelling.
bool isWellFormedUploadId(const std::string& uploadId)
{
    if (uploadId.size() != 32)
        return false;
    for (char c : uploadId) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::unique_ptr<ObjectStore> ObjectStore::open(const ObjectStoreOptions& options, const std::string& dataDir,
                                               std::string* error)
{
    std::unique_ptr<ObjectStore> engine = openEngine(options, dataDir, error);
    if (!engine)
        return nullptr;
    auto keys = std::make_unique<ObjectKeyRing>();
    const std::string keyFile = options.keyFile.empty() ? joinPath(dataDir, "objects-key") : options.keyFile;
    if (!keys->open(keyFile, options.createKey, error))
        return nullptr;
    return std::make_unique<SealedObjectStore>(std::move(engine), std::move(keys));
}

// An empty location means the file engine. A location without the s3 scheme, or with no bucket
// after it, falls through to the error.
std::unique_ptr<ObjectStore> ObjectStore::openEngine(const ObjectStoreOptions& options, const std::string& dataDir,
                                                     std::string* error)
{
    if (options.location.empty()) {
        auto store = std::make_unique<FileObjectStore>();
        if (!store->open(dataDir, error))
            return nullptr;
        return store;
    }
    if (!s3BucketOf(options.location).empty()) {
        auto store = std::make_unique<S3ObjectStore>();
        if (!store->open(options, error))
            return nullptr;
        return store;
    }
    *error = "unknown object store \"" + options.location + "\" (give s3://BUCKET)";
    return nullptr;
}

// Whatever the name holds, its hash is 64 hex characters; with a 32-character id the key is 97
// long.
std::string ObjectStore::objectKeyFor(const std::string& name, const std::string& uploadId)
{
    return sha256Hex(name) + "." + uploadId;
}

// After false, `out` may hold part of the file and `hash` may include a block that *copied does
// not count, so the join cannot go on from there.
bool appendFile(const std::string& path, int out, Sha256Stream* hash, int64_t* copied, const JoinWatch& watch)
{
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        hash->update(buffer.data(), static_cast<size_t>(got));
        // The watch sees a block before it is written, so a refused block does not reach `out`.
        if (watch && !watch(buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        if (!writeAll(out, buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        *copied += got;
    }
    ::close(in);
    return ok;
}

} // namespace zb
