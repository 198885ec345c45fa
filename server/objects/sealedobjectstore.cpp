/*
 * Encrypts objects on their way into another object store, the engine, and decrypts them on the
 * way out, so callers deal in plain bytes and plain sizes. A sealed object is one header, naming
 * the key and the salt, followed by chunks that are each sealed under their position in the
 * object. Beginning an upload writes the key's id into its store reference; opening, listing,
 * completing and dropping recover it from there, so they need that reference unchanged. Reading
 * goes by the stored header instead. Uploads and objects without these marks pass through to the
 * engine as they are.
 */
#include "objects/sealedobjectstore.h"

#include "base/crypto.h"
#include "objects/objectseal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <vector>

namespace zb {

namespace {

// An upload sealed from its start names its key in its store reference,
// so every part of it is sealed with the same key even if the key rotates
// meanwhile. An upload begun before sealing has no such prefix and stays
// plain to its end.
const char kSealedRef[] = "sealed:";

// What an upload's store reference says about its sealing. With sealed false, engineUpload is the
// caller's record unchanged, so it can be handed to the engine in either case.
struct UploadSealing {
    bool sealed = false;
    std::string keyId;
    UploadRecord engineUpload; // with the engine's own store reference
};

// Splits a reference of the form "sealed:" + key id in hex + ":" + engine's reference. For a key
// id of the bytes 01 to 08 and an engine reference "abc", "sealed:0102030405060708:abc" gives
// those 8 bytes and "abc". No key is looked up here, so this works even for a key the ring no
// longer holds.
UploadSealing sealingOfUpload(const UploadRecord& upload)
{
    UploadSealing s;
    s.engineUpload = upload;
    const std::string& ref = upload.storeRef;
    const size_t prefix = sizeof kSealedRef - 1;
    // The search starts behind the prefix, whose own colon would otherwise be found. The engine's
    // reference may hold further colons, since the first one after the key id ends the split.
    const size_t colon = ref.find(':', prefix);
    // Any mismatch, be it the prefix, the second colon, the hex or an id that is not 8 bytes,
    // makes the whole reference count as the engine's own.
    if (ref.compare(0, prefix, kSealedRef) != 0 || colon == std::string::npos ||
        !fromHex(ref.substr(prefix, colon - prefix), &s.keyId) || s.keyId.size() != 8)
        return s;
    s.sealed = true;
    s.engineUpload.storeRef = ref.substr(colon + 1);
    return s;
}

// 16 bytes that differ per upload, known to every part of it.
std::string saltOf(const std::string& uploadId)
{
    // An upload id of 32 hex digits is the salt itself, decoded to 16 bytes. Any other id is
    // hashed and the first 32 hex digits of the SHA-256 give the 16 bytes. The result must depend
    // on the id alone: parts are sealed independently, and completing derives the salt again to
    // compare it with the header.
    std::string salt;
    if (!fromHex(uploadId, &salt) || salt.size() != 16)
        fromHex(sha256Hex(uploadId).substr(0, 32), &salt);
    return salt;
}

// Lets a part work out its first chunk index from its number alone, without knowing about the
// other parts. If a part held 32 chunks, part 3 would start at chunk 96. This relies on every part
// before the last being full.
constexpr uint64_t kChunksPerPart = ObjectStore::kPartSize / seal::kChunk;
static_assert(ObjectStore::kPartSize % seal::kChunk == 0, "a part is a whole number of chunks");

// Seals what it is given chunk by chunk and hands the sealed bytes on. With
// a told length the engine may stream (offer): sealed bytes it has no room
// for wait here, and input is taken only while none wait, so the engine's
// wake-up is the caller's too.
class SealingPartSink : public PartSink {
public:
    // Takes over the engine's sink for the same part. The number is the client's, counted from 0,
    // and fixes both the first chunk index and whether the header is written.
    SealingPartSink(std::unique_ptr<PartSink> engine, ObjectKeyRing::Key key, std::string salt, int64_t number)
        : m_engine(std::move(engine))
        , m_key(std::move(key))
        , m_salt(std::move(salt))
        , m_index(static_cast<uint64_t>(number) * kChunksPerPart)
        , m_number(number)
    {
        // The object's header goes in front of part 0 and nowhere else, so the joined parts read
        // as one header followed by chunks. It waits in m_sealed like any sealed bytes and so
        // leaves first.
        if (number == 0)
            m_sealed = seal::headerText({m_key.id, m_salt});
        m_plain.reserve(seal::kChunk);
    }

    bool isOpen() const override { return m_engine->isOpen() && !m_failed; }

    // The caller tells the plain length, but the engine receives more: the overhead of each chunk
    // and, for part 0, the header. It must be told the sealed length.
    void expectLength(int64_t length) override
    {
        m_engine->expectLength(seal::sealedSizeOfChunks(length) +
                               (m_number == 0 ? static_cast<int64_t>(seal::kHeaderBytes) : 0));
    }

    // Cuts the input into full chunks whatever the sizes of the calls; a remainder stays in
    // m_plain for the next call or for finish.
    bool write(const char* data, size_t length) override
    {
        m_size += static_cast<int64_t>(length);
        while (length > 0 && !m_failed) {
            const size_t take = std::min(length, seal::kChunk - m_plain.size());
            m_plain.insert(m_plain.end(), data, data + take);
            data += take;
            length -= take;
            if (m_plain.size() == seal::kChunk)
                sealPending();
            // Sealed bytes are gathered so that the engine gets blocks of about 16 chunks, not one
            // call per chunk. What is below that mark at the end is handed over by finish.
            if (m_sealed.size() >= 16 * seal::kSealedChunk)
                writeSealed();
        }
        return !m_failed;
    }

    bool offer(const char* data, size_t length, size_t* taken, const std::function<void()>& wake) override
    {
        *taken = 0;
        // Each round first empties m_sealed into the engine, then takes at most one chunk of
        // input, so no more than about a chunk waits here. After the last input byte the loop runs
        // once more, to offer a chunk that byte may have filled.
        while (!m_failed) {
            if (!offerSealed(wake))
                return false;
            // Two ways out: the engine is full, and *taken may be less than length, or all input
            // is taken and nothing sealed waits. A partly filled chunk can still be in m_plain in
            // the second case.
            if (!m_sealed.empty() || *taken == length)
                return true; // the engine wakes the caller when it has room
            const size_t take = std::min(length - *taken, seal::kChunk - m_plain.size());
            m_plain.insert(m_plain.end(), data + *taken, data + *taken + take);
            *taken += take;
            m_size += static_cast<int64_t>(take);
            if (m_plain.size() == seal::kChunk)
                sealPending();
        }
        return false;
    }

    // Plain bytes accepted so far, without header or chunk overhead; this is the size the client
    // knows.
    int64_t size() const override { return m_size; }

    // The last chunk may be shorter than the others and is sealed here, then everything waiting
    // goes to the engine before its own finish. An empty part seals no chunk; if it is part 0, it
    // still stores the header.
    bool finish(std::string* error) override
    {
        if (!m_plain.empty())
            sealPending();
        if (!m_failed)
            handOverRest();
        // The engine's reason is preferred. It is empty when the failure arose here, in sealing a
        // chunk or in waiting for room.
        if (m_failed) {
            *error = m_engine->error().empty() ? "cannot seal the part" : m_engine->error();
            return false;
        }
        return m_engine->finish(error);
    }

    bool publish(std::string* etag) override { return m_engine->publish(etag); }
    std::string error() const override { return m_engine->error(); }

private:
    // The index moves on with every chunk, so no two chunks of a part are sealed under the same
    // one, and the reader must pass the same index to open the chunk. The sealed bytes are added
    // behind those already waiting.
    void sealPending()
    {
        if (!seal::sealChunk(m_key.bytes, m_salt, m_index++, m_plain.data(), m_plain.size(), &m_sealed))
            m_failed = true;
        m_plain.clear();
    }

    void writeSealed()
    {
        if (!m_sealed.empty() && !m_engine->write(m_sealed.data(), m_sealed.size()))
            m_failed = true;
        m_sealed.clear();
    }

    // Offers the waiting sealed bytes; false on the engine's error.
    bool offerSealed(const std::function<void()>& wake)
    {
        if (m_sealed.empty())
            return true;
        size_t took = 0;
        if (!m_engine->offer(m_sealed.data(), m_sealed.size(), &took, wake)) {
            m_failed = true;
            return false;
        }
        m_sealed.erase(0, took);
        return true;
    }

    // The last sealed bytes at the end of the part, waiting for the engine's
    // room when it streams.
    void handOverRest()
    {
        // These are shared with the wake function, which the engine may call from another thread.
        // The lock is not held during offerSealed, because an engine calling wake from inside the
        // offer would then block on it.
        std::mutex lock;
        std::condition_variable roomMade;
        bool woken = false;
        const std::function<void()> wake = [&] {
            std::lock_guard<std::mutex> hold(lock);
            woken = true;
            roomMade.notify_all();
        };
        while (!m_failed && !m_sealed.empty()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                // Cleared before the offer, not after it: a wake that comes between the offer and
                // the wait then still counts, and the wait ends at once.
                woken = false;
            }
            const size_t before = m_sealed.size();
            if (!offerSealed(wake))
                return;
            // Any progress earns another offer straight away; only an offer that moved nothing
            // leads to a wait. The minute therefore limits one standstill, not the whole handover.
            if (m_sealed.empty() || m_sealed.size() < before)
                continue;
            std::unique_lock<std::mutex> hold(lock);
            if (!roomMade.wait_for(hold, std::chrono::seconds(60), [&] { return woken; }))
                m_failed = true; // the engine took nothing for a minute
        }
    }

    std::unique_ptr<PartSink> m_engine;
    ObjectKeyRing::Key m_key;
    std::string m_salt;
    uint64_t m_index;
    int64_t m_number;
    std::vector<char> m_plain;
    std::string m_sealed; // sealed bytes the engine has not taken yet
    int64_t m_size = 0;
    bool m_failed = false;
};

// A sink that takes nothing, for an upload whose key is gone.
class RefusingPartSink : public PartSink {
public:
    // Reports itself closed from the start, and finish gives the reason. Sealing with the current
    // key instead would not do, since the object's header can name just one key.
    bool isOpen() const override { return false; }
    bool write(const char*, size_t) override { return false; }
    int64_t size() const override { return 0; }
    bool finish(std::string* error) override
    {
        *error = "the upload's objects key is not in the key file";
        return false;
    }
    bool publish(std::string*) override { return false; }
};

// Reads by whole chunks, keeping the last one opened for the next read.
class SealedObjectReader : public ObjectReader {
public:
    SealedObjectReader(std::unique_ptr<ObjectReader> engine, std::string key, std::string salt)
        : m_engine(std::move(engine))
        , m_key(std::move(key))
        , m_salt(std::move(salt))
    {
    }

    // Maps a plain offset to a chunk and a place within it: offset 2 * kChunk + 10 is byte 10 of
    // chunk 2. A read across chunks copies from each in turn. If a later chunk fails, the bytes
    // already copied are returned, and the next read starts at the failing chunk and returns -1.
    ssize_t read(int64_t offset, char* buffer, size_t length) override
    {
        if (offset < 0)
            return -1;
        size_t done = 0;
        while (done < length) {
            const uint64_t at = static_cast<uint64_t>(offset) + done;
            if (!load(at / seal::kChunk))
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            const size_t within = at % seal::kChunk;
            if (within >= m_plain.size())
                break; // the end of the object
            const size_t take = std::min(length - done, m_plain.size() - within);
            std::memcpy(buffer + done, m_plain.data() + within, take);
            done += take;
            // Only the last chunk may be shorter than kChunk, so a short one ends the object. An
            // object that ends on a full chunk is instead noticed by the next chunk loading as
            // empty.
            if (m_plain.size() < seal::kChunk)
                break;
        }
        return static_cast<ssize_t>(done);
    }

    std::string error() const override { return m_error; }

private:
    // Makes m_plain hold the given chunk, reading nothing if it is already there. An index past
    // the end succeeds with an empty chunk, which read takes as the end of the object.
    bool load(uint64_t index)
    {
        if (m_loaded && m_index == index)
            return true;
        // Dropped before the buffers are touched, so that after a failure the old index cannot
        // vouch for contents that have been overwritten.
        m_loaded = false;
        m_sealed.resize(seal::kSealedChunk);
        // Full chunks all take kSealedChunk bytes in the store, which is why the place of any
        // chunk follows from its index without reading those before it.
        const int64_t start = static_cast<int64_t>(seal::kHeaderBytes + index * seal::kSealedChunk);
        size_t got = 0;
        // The engine may return fewer bytes than asked for. Stopping early would make a full chunk
        // look like a short one, and it would then fail to open.
        while (got < m_sealed.size()) {
            const ssize_t n = m_engine->read(start + static_cast<int64_t>(got), &m_sealed[got], m_sealed.size() - got);
            if (n < 0) {
                m_error = "cannot read the stored object";
                return false;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        // So few bytes leave no room for any plain ones, and the subtraction below would give zero
        // or wrap around.
        if (got > 0 && got <= seal::kOverhead) {
            m_error = "the stored object is cut short in chunk " + std::to_string(index);
            return false;
        }
        m_plain.resize(got == 0 ? 0 : got - seal::kOverhead);
        if (got > 0 && !seal::openChunk(m_key, m_salt, index, m_sealed.data(), got, m_plain.data())) {
            m_plain.clear();
            m_error = "chunk " + std::to_string(index) +
                      " of the stored object fails authentication: its bytes were changed or damaged";
            return false;
        }
        m_index = index;
        m_loaded = true;
        return true;
    }

    std::unique_ptr<ObjectReader> m_engine;
    std::string m_key;
    std::string m_salt;
    std::vector<char> m_sealed;
    std::vector<char> m_plain;
    uint64_t m_index = 0;
    bool m_loaded = false;
    std::string m_error;
};

// Stands in for an object that exists but cannot be opened. Callers get the reason through
// error(), whereas a null reader would look like a missing object.
class FailingReader : public ObjectReader {
public:
    explicit FailingReader(std::string error)
        : m_error(std::move(error))
    {
    }
    ssize_t read(int64_t, char*, size_t) override { return -1; }
    std::string error() const override { return m_error; }

private:
    std::string m_error;
};

// The header of a stored object; false for a plain object (or one too short to be sealed).
bool readSealHeader(ObjectReader& reader, seal::Header* header)
{
    std::string bytes(seal::kHeaderBytes, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = reader.read(static_cast<int64_t>(got), &bytes[got], bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got == bytes.size() && seal::readHeader(bytes, header);
}

// Opens a sealed object's bytes as the engine joins them, hashing the
// plain ones: a complete proves that the object opens, and learns its plain
// SHA-256, without reading it back.
class JoinedBytesOpener {
public:
    JoinedBytesOpener(std::string keyId, std::string key, std::string salt)
        : m_keyId(std::move(keyId))
        , m_key(std::move(key))
        , m_salt(std::move(salt))
    {
        m_sealed.reserve(seal::kSealedChunk);
        m_plain.resize(seal::kChunk);
    }

    // Accepts pieces of any size: the first kHeaderBytes are gathered into the header, the rest
    // into chunks, and one piece may end the header and fill several chunks. After the first error
    // it takes nothing more and returns false.
    bool take(const char* data, size_t length)
    {
        while (length > 0 && m_error.empty()) {
            if (m_header.size() < seal::kHeaderBytes) {
                const size_t part = std::min(length, seal::kHeaderBytes - m_header.size());
                m_header.append(data, part);
                data += part;
                length -= part;
                seal::Header header;
                // A reader later takes key and salt from this header, so it must name exactly
                // those the parts were sealed with; otherwise the finished object would not open.
                if (m_header.size() == seal::kHeaderBytes &&
                    (!seal::readHeader(m_header, &header) || header.keyId != m_keyId || header.salt != m_salt))
                    m_error = "its header is not the upload's";
                continue;
            }
            const size_t part = std::min(length, seal::kSealedChunk - m_sealed.size());
            m_sealed.append(data, part);
            data += part;
            length -= part;
            if (m_sealed.size() == seal::kSealedChunk)
                openPending();
        }
        return m_error.empty();
    }

    // After the last byte: the plain SHA-256 when every chunk opened and the
    // plain bytes are `plainSize`; false with error() otherwise.
    bool finish(int64_t plainSize, std::string* sha256)
    {
        if (m_error.empty() && m_header.size() < seal::kHeaderBytes)
            m_error = "it is cut short in its header";
        if (m_error.empty() && !m_sealed.empty())
            openPending();
        // Each chunk proves only itself. If whole chunks are missing at the end, all the others
        // still open, and just the total tells.
        if (m_error.empty() && m_plainBytes != plainSize)
            m_error = "it holds " + std::to_string(m_plainBytes) + " bytes, not " + std::to_string(plainSize);
        if (!m_error.empty())
            return false;
        *sha256 = m_hash.finishHex();
        return true;
    }

    const std::string& error() const { return m_error; }

private:
    void openPending()
    {
        if (m_sealed.size() <= seal::kOverhead) {
            m_error = "the stored object is cut short in chunk " + std::to_string(m_index);
            return;
        }
        const size_t plain = m_sealed.size() - seal::kOverhead;
        if (!seal::openChunk(m_key, m_salt, m_index, m_sealed.data(), m_sealed.size(), m_plain.data())) {
            m_error = "chunk " + std::to_string(m_index) +
                      " of the stored object fails authentication: its bytes were changed or damaged";
            return;
        }
        m_hash.update(m_plain.data(), plain);
        m_plainBytes += static_cast<int64_t>(plain);
        ++m_index;
        // Emptied only once the chunk has opened; after an error take stops adding, so the buffer
        // does not grow past one chunk.
        m_sealed.clear();
    }

    std::string m_keyId;
    std::string m_key;
    std::string m_salt;
    std::string m_header;
    std::string m_sealed;
    std::vector<char> m_plain;
    Sha256Stream m_hash;
    int64_t m_plainBytes = 0;
    uint64_t m_index = 0;
    std::string m_error;
};

} // namespace

SealedObjectStore::SealedObjectStore(std::unique_ptr<ObjectStore> engine, std::unique_ptr<ObjectKeyRing> keys)
    : m_engine(std::move(engine))
    , m_keys(std::move(keys))
{
}

bool SealedObjectStore::beginUpload(const std::string& uploadId, const std::string& objectKey,
                                    std::string* storeRef, std::string* error)
{
    // The key is fetched before the engine is asked, so without one no upload is begun in the
    // engine that nobody would hold a reference to.
    ObjectKeyRing::Key key;
    if (!m_keys->current(&key)) {
        *error = "no objects key (" + m_keys->path() + ")";
        return false;
    }
    std::string engineRef;
    if (!m_engine->beginUpload(uploadId, objectKey, &engineRef, error))
        return false;
    *storeRef = kSealedRef + toHex(key.id) + ":" + engineRef;
    return true;
}

std::unique_ptr<PartSink> SealedObjectStore::openPart(const UploadRecord& upload, int64_t number)
{
    const UploadSealing s = sealingOfUpload(upload);
    if (!s.sealed)
        return m_engine->openPart(upload, number);
    // Looked up by the id in the reference, not as the current key, so a part sent after a key
    // change is still sealed like the earlier ones.
    ObjectKeyRing::Key key;
    if (!m_keys->find(s.keyId, &key))
        return std::make_unique<RefusingPartSink>();
    return std::make_unique<SealingPartSink>(m_engine->openPart(s.engineUpload, number), key,
                                             saltOf(upload.uploadId), number);
}

// The engine lists the sizes it stores, and callers compare in plain bytes, so each size is
// converted back; part 0 first loses the header. A size that converts to a negative number is no
// sealed part, and that part is left out of the list.
bool SealedObjectStore::listParts(const UploadRecord& upload, std::vector<PartRecord>* parts)
{
    const UploadSealing s = sealingOfUpload(upload);
    if (!m_engine->listParts(s.engineUpload, parts))
        return false;
    if (!s.sealed)
        return true;
    std::vector<PartRecord> plain;
    for (PartRecord p : *parts) {
        const int64_t sealedChunks = p.number == 0 ? p.size - static_cast<int64_t>(seal::kHeaderBytes) : p.size;
        p.size = seal::plainSizeOfChunks(sealedChunks);
        if (p.size >= 0)
            plain.push_back(p);
    }
    *parts = std::move(plain);
    return true;
}

bool SealedObjectStore::completeUpload(const UploadRecord& upload, const std::vector<PartRecord>& parts,
                                       const std::string& objectKey, int64_t* size, std::string* sha256,
                                       std::string* error, const JoinWatch& watch)
{
    const UploadSealing s = sealingOfUpload(upload);
    if (!s.sealed)
        return m_engine->completeUpload(upload, parts, objectKey, size, sha256, error, watch);
    ObjectKeyRing::Key key;
    if (!m_keys->find(s.keyId, &key)) {
        *error = "the sealed object does not open: it is sealed with key " + toHex(s.keyId) +
                 ", which the objects key file " + m_keys->path() + " does not hold";
        return false;
    }
    // The engine joins (and may check) the sealed parts, header included.
    std::vector<PartRecord> sealedParts = parts;
    // The caller's records hold plain sizes, while the engine has the sealed parts. This is the
    // reverse of the conversion in listParts.
    for (PartRecord& p : sealedParts)
        p.size = seal::sealedSizeOfChunks(p.size) + (p.number == 0 ? static_cast<int64_t>(seal::kHeaderBytes) : 0);
    *size = 0;
    // The size reported is the sum of the plain parts; the engine's own figure, sealedSize,
    // includes header and overhead.
    for (const PartRecord& p : parts)
        *size += p.size;
    JoinedBytesOpener opener(s.keyId, key.bytes, saltOf(upload.uploadId));
    // The engine passes the joined bytes through the opener, which stops the join by returning
    // false at the first byte run that does not open. The opener is captured by reference and has
    // to outlive the call.
    const JoinWatch open = [&opener](const char* data, size_t length) { return opener.take(data, length); };
    int64_t sealedSize = 0;
    std::string sealedSha;
    if (!m_engine->completeUpload(s.engineUpload, sealedParts, objectKey, &sealedSize, &sealedSha, error, open)) {
        // When the opener stopped the join, its reason says more than the engine's message about
        // an interrupted join, so it replaces that.
        if (!opener.error().empty())
            *error = "the sealed object does not open: " + opener.error();
        return false;
    }
    sha256->clear();
    if (sealedSha.empty())
        return true; // the engine does not read what it stores (S3); neither do we
    if (!opener.finish(*size, sha256)) {
        *error = "the sealed object does not open: " + opener.error();
        // At this point the engine has already stored the joined object under its key, so it is
        // removed; a failed complete must not leave an object that readers could find.
        m_engine->removeObject(objectKey);
        return false;
    }
    return true;
}

void SealedObjectStore::dropUpload(const UploadRecord& upload, bool completed)
{
    // Only the reference is unwrapped, so an upload can be dropped even when its key is no longer
    // in the key file.
    m_engine->dropUpload(sealingOfUpload(upload).engineUpload, completed);
}

// The plain size cannot be told from the stored size alone, since plain and sealed objects may lie
// side by side. Each call therefore also opens the object and reads its header, but no key is
// needed.
int64_t SealedObjectStore::objectSize(const std::string& objectKey)
{
    const int64_t stored = m_engine->objectSize(objectKey);
    if (stored < 0)
        return stored;
    const std::unique_ptr<ObjectReader> reader = m_engine->openObject(objectKey);
    seal::Header header;
    if (!reader || !readSealHeader(*reader, &header))
        return stored;
    return seal::plainSizeOfChunks(stored - static_cast<int64_t>(seal::kHeaderBytes));
}

// Key and salt come from the object's own header, so reading needs no upload record and works for
// objects sealed with earlier keys as long as the ring holds them.
std::unique_ptr<ObjectReader> SealedObjectStore::openObject(const std::string& objectKey)
{
    std::unique_ptr<ObjectReader> reader = m_engine->openObject(objectKey);
    seal::Header header;
    if (!reader || !readSealHeader(*reader, &header))
        return reader; // missing, or stored plain before objects were sealed
    ObjectKeyRing::Key key;
    if (!m_keys->find(header.keyId, &key))
        return std::make_unique<FailingReader>("the object is sealed with key " + toHex(header.keyId) +
                                               ", which the objects key file " + m_keys->path() +
                                               " does not hold");
    return std::make_unique<SealedObjectReader>(std::move(reader), key.bytes, header.salt);
}

// Tells from the header alone which key an object is sealed with; no chunk is opened. If the ring
// has no current key, a sealed object counts as OtherKey.
SealedObjectStore::Sealing SealedObjectStore::sealingOf(const std::string& objectKey)
{
    const std::unique_ptr<ObjectReader> reader = m_engine->openObject(objectKey);
    if (!reader)
        return Sealing::Missing;
    seal::Header header;
    if (!readSealHeader(*reader, &header))
        return Sealing::Plain;
    ObjectKeyRing::Key current;
    return m_keys->current(&current) && current.id == header.keyId ? Sealing::CurrentKey : Sealing::OtherKey;
}

} // namespace zb
