// `zentu-backend rotate`: a new objects key, and every stored object sealed
// with it, while the server goes on serving.
#include "admin/admincommands.h"
#include "admin/commandline.h"
#include "base/crypto.h"
#include "base/files.h"
#include "objects/objectkeyring.h"
#include "objects/objectstore.h"
#include "objects/sealedobjectstore.h"
#include "protocol/requestdata.h"
#include "state/db.h"

#include <algorithm>
#include <vector>

namespace zb {

namespace {

// The "--objects ..." here stands for the store options that runRotate accepts: --objects,
// --s3-endpoint and --s3-key-file.
const char* const kRotateUsage =
    "usage: zentu-backend rotate --data DIR [--db URL] [--objects ...] [--objects-key-file FILE] [--json]\n"
    "\n"
    "Puts a new key first in the objects key file (default DIR/objects-key; the\n"
    "older keys stay, so nothing becomes unreadable) and then seals every stored\n"
    "object that is not yet sealed with it - objects of older keys and plain\n"
    "objects stored before sealing - one at a time, while the server goes on\n"
    "serving: each object is rewritten beside the old copy, which goes only once\n"
    "the new one is recorded. The server takes the new key for its next upload.\n";

// Writes the object again through `store` (sealing it with the current key)
// under a new key; *newFile is that key.
bool resealObject(SealedObjectStore& store, const ObjectRecord& object, std::string* newFile, std::string* error)
{
    const std::unique_ptr<ObjectReader> reader = store.openObject(object.fileName);
    if (!reader) {
        *error = "the stored file is missing";
        return false;
    }
    UploadRecord upload;
    // A fresh random id goes into the key of the copy, so the copy is written beside the old file,
    // which the database goes on naming meanwhile.
    upload.uploadId = randomHex(16);
    upload.name = object.name;
    upload.uid = object.uid;
    *newFile = ObjectStore::objectKeyFor(object.name, upload.uploadId);
    if (!store.beginUpload(upload.uploadId, *newFile, &upload.storeRef, error))
        return false;
    std::vector<PartRecord> parts;
    std::vector<char> buffer(ObjectStore::kPartSize);
    bool ok = true;
    // Parts are numbered from 0 and are full except perhaps the last: with a part size P and an
    // object of 2.5 P, want is P, P, then P/2. An empty object skips the loop and is completed
    // with no parts.
    for (int64_t offset = 0, number = 0; ok && offset < object.size; ++number) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(ObjectStore::kPartSize, object.size - offset));
        size_t got = 0;
        // A read may return fewer bytes than asked, so it is repeated until the part is full. An
        // end or an error before that leaves got below want and fails the object instead of
        // sealing a truncated copy.
        while (got < want) {
            const ssize_t n = reader->read(offset + static_cast<int64_t>(got), buffer.data() + got, want - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != want) {
            *error = reader->error().empty() ? "cannot read the object" : reader->error();
            ok = false;
            break;
        }
        const std::unique_ptr<PartSink> sink = store.openPart(upload, number);
        PartRecord part{number, static_cast<int64_t>(want), std::string()};
        // The chain stops at the first step that fails, so a part is published only after it was
        // written and finished. publish fills in the etag that completeUpload later receives with
        // the part.
        ok = sink && sink->isOpen() && sink->write(buffer.data(), want) && sink->finish(error) &&
             sink->publish(&part.etag);
        if (!ok && error->empty())
            *error = "cannot write part " + std::to_string(number);
        parts.push_back(part);
        offset += static_cast<int64_t>(want);
    }
    int64_t size = 0;
    std::string sha256;
    ok = ok && store.completeUpload(upload, parts, *newFile, &size, &sha256, error);
    // The size must match in every case, the digests only when both sides have one. The copy is
    // complete by now, so it has to be removed by its own key.
    if (ok && (size != object.size || (!sha256.empty() && !object.sha256.empty() && sha256 != object.sha256))) {
        *error = "the rewritten object differs from the stored one";
        store.removeObject(*newFile);
        ok = false;
    }
    store.dropUpload(upload, ok);
    return ok;
}

} // namespace

// Adds the new key before opening the store on the same key file, so that the store seals with it,
// then walks a list of objects taken once. A failed object is counted and the walk goes on; a
// single failure is enough to make the exit code kExitFailed.
int runRotate(const Args& args, std::ostream& out, std::ostream& err)
{
    CommandLine line({"--data", "--db", "--objects", "--s3-endpoint", "--s3-key-file", "--objects-key-file"},
                     {"--json", "--help"});
    int code = 0;
    if (!parseCommand(line, args, kRotateUsage, out, err, &code))
        return code;
    BackendDb db;
    if (!openDataDb(line, db, err))
        return kExitFailed;
    ObjectStoreOptions options = objectStoreOptions(line);
    // The default path is worked out here and put back into options, so addNewKey and the store
    // use the same file.
    const std::string keyFile =
        options.keyFile.empty() ? joinPath(line.value("--data"), "objects-key") : options.keyFile;
    options.keyFile = keyFile;
    std::string error;
    ObjectKeyRing::Key key;
    if (!ObjectKeyRing::addNewKey(keyFile, &key, &error)) {
        err << "zentu-backend: " << error << "\n";
        return kExitFailed;
    }
    const std::unique_ptr<ObjectStore> opened = ObjectStore::open(options, line.value("--data"), &error);
    // The cast gives null both for a store that did not open and for one of another type; an empty
    // error marks the second case.
    auto* store = dynamic_cast<SealedObjectStore*>(opened.get());
    if (!store) {
        err << "zentu-backend: " << (error.empty() ? "the object store does not seal" : error) << "\n";
        return kExitFailed;
    }
    const bool json = line.has("--json");
    // With --json, out carries one document at the end and no progress lines, which would break a
    // parser. Failures go to err in both modes.
    if (!json)
        out << "new objects key " << toHex(key.id) << " in " << keyFile << std::endl;
    int resealed = 0, current = 0, missing = 0, failed = 0;
    Json failures = Json::array();
    for (const ObjectRecord& object : db.listObjects()) {
        const SealedObjectStore::Sealing sealing = store->sealingOf(object.fileName);
        if (sealing == SealedObjectStore::Sealing::CurrentKey) {
            ++current;
            continue;
        }
        if (sealing == SealedObjectStore::Sealing::Missing) {
            ++missing; // its file is gone already: nothing to seal
            continue;
        }
        std::string newFile;
        if (!resealObject(*store, object, &newFile, &error)) {
            ++failed;
            failures.push_back(Json{{"name", object.name}, {"error", error}});
            err << "zentu-backend: cannot seal " << object.name << " again: " << error << "\n";
            continue;
        }
        // Replaced or removed meanwhile: the copy is not wanted.
        if (!db.moveObject(object.name, object.fileName, newFile)) {
            // Such an object adds to none of the counters, so their sum can be less than the
            // number of objects listed.
            store->removeObject(newFile);
            continue;
        }
        // The old file goes only after the database names the new one, so an interruption between
        // the two steps leaves a surplus file, not a lost object.
        store->removeObject(object.fileName);
        ++resealed;
        if (!json)
            out << "sealed " << object.name << " with the new key" << std::endl;
    }
    if (json)
        out << jsonText(Json{{"keyId", toHex(key.id)}, {"keyFile", keyFile}, {"resealed", resealed},
                             {"alreadyCurrent", current}, {"missing", missing}, {"failed", failures}})
            << "\n";
    else
        out << resealed << " objects sealed again, " << current << " already current, " << failed << " failed"
            << (missing > 0 ? ", " + std::to_string(missing) + " without their stored file" : std::string()) << "\n";
    return failed == 0 ? kExitOk : kExitFailed;
}

} // namespace zb
