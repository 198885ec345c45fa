#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zb {

// Cryptographically strong random bytes (OpenSSL). False when the generator
// cannot deliver.
bool randomBytes(void* out, size_t length);
// `bytes` random bytes as lower-case hex; empty on failure.
std::string randomHex(size_t bytes);
// Random text of [A-Za-z0-9] of the given length; empty on failure.
std::string randomAlnum(size_t length);

std::string toHex(const std::string& bytes);
// Decodes hex of either case; false for odd length or a non-hex character.
bool fromHex(const std::string& hex, std::string* bytes);

// Raw 32-byte HMAC-SHA256 of `message` under `key`.
std::string hmacSha256(const std::string& key, const std::string& message);
// Lower-case hex SHA-256 of a text.
std::string sha256Hex(const std::string& data);

// Compares without an early exit, so the time taken tells nothing of where
// two secrets differ.
bool constantTimeEqual(const std::string& a, const std::string& b);

// Incremental SHA-256 for objects that are streamed to disk.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(const void* data, size_t length);
    // Lower-case hex digest; the stream is finished afterwards.
    std::string finishHex();

private:
    void* m_ctx;
};

} // namespace zb
