/*
 * Wraps OpenSSL's random generator, HMAC and SHA-256, and converts between raw bytes and hex. Raw
 * bytes travel in std::string, which may hold zero bytes. sha256Hex() is one run of Sha256Stream:
 * update() as often as there is data, then finishHex() once, which ends in toHex().
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace zb {

bool randomBytes(void* out, size_t length)
{
    if (length == 0)
        return true;
    return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1;
}

std::string randomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    // On failure the zero-filled buffer must not get out as if it were random, so the result is
    // empty.
    if (!randomBytes(raw.data(), raw.size()))
        return std::string();
    return toHex(raw);
}

std::string randomAlnum(size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    // A round of 64 bytes may yield fewer than 64 letters, so rounds go on until the text is full;
    // surplus bytes are discarded.
    while (out.size() < length) {
        unsigned char buffer[64];
        if (!randomBytes(buffer, sizeof buffer))
            return std::string();
        for (unsigned char byte : buffer) {
            // 62 * 4 = 248: rejecting the top values keeps every letter equally likely.
            if (byte < 248 && out.size() < length)
                out.push_back(alphabet[byte % 62]);
        }
    }
    return out;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte from 0x80 up gives an index of 8 to 15 and not a negative one.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& hex, std::string* bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    // Decoded into a local string, so *bytes keeps its old value when a bad character turns up
    // halfway. "4a" gives (4 << 4) | 10 = 74.
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<char>((high << 4) | low));
    }
    *bytes = std::move(out);
    return true;
}

std::string hmacSha256(const std::string& key, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
        return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256Hex(const std::string& data)
{
    Sha256Stream stream;
    stream.update(data.data(), data.size());
    return stream.finishHex();
}

bool constantTimeEqual(const std::string& a, const std::string& b)
{
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths are settled
    // first.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Stream::Sha256Stream()
    : m_ctx(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Sha256Stream::update(const void* data, size_t length)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, length);
}

std::string Sha256Stream::finishHex()
{
    // Room for the largest digest OpenSSL has; SHA-256 fills 32 bytes, and length limits the hex
    // to those.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &length);
    return toHex(std::string(reinterpret_cast<const char*>(digest), length));
}

} // namespace zb
