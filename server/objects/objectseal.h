#pragma once

// The sealed form of a stored object: a header, then the bytes in chunks of
// kChunk, each sealed on its own with AES-256-GCM, so a ranged read opens
// only the chunks it covers and a changed byte fails the chunk it is in.
//
//   header  "ZOBJSEAL" | key id (8) | salt (16)
//   chunk   nonce (12, random) | ciphertext (kChunk, the last one shorter) | tag (16)
//
// The tag covers the salt and the chunk's number, so chunks cannot be moved
// within an object or between objects. A part of kPartSize bytes is a whole
// number of chunks, so the parts of an upload are sealed one by one (chunk
// numbers from the part's number) and their concatenation is the object.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zb {

namespace seal {

constexpr size_t kMagicBytes = 8;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kOverhead = kNonceBytes + kTagBytes;
constexpr size_t kSealedChunk = kChunk + kOverhead;

struct Header {
    std::string keyId; // 8 bytes
    std::string salt;  // 16 bytes
};

std::string headerText(const Header& header);
// False when `bytes` (at least kHeaderBytes) is no sealed object's start.
bool readHeader(const std::string& bytes, Header* out);

// Appends the sealed chunk `index` of `plain` to *out; false on a cipher error.
bool sealChunk(const std::string& key, const std::string& salt, uint64_t index, const char* plain,
               size_t length, std::string* out);
// Opens a sealed chunk into `plain` (room for length - kOverhead bytes);
// false when it does not authenticate.
bool openChunk(const std::string& key, const std::string& salt, uint64_t index, const char* sealed,
               size_t length, char* plain);

// Plain bytes of `sealedBytes` of chunks (no header); -1 when no sealed
// chunk run has that length.
int64_t plainSizeOfChunks(int64_t sealedBytes);
// Sealed bytes of `plainBytes` in chunks (no header).
int64_t sealedSizeOfChunks(int64_t plainBytes);

} // namespace seal

} // namespace zb
