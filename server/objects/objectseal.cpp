/*
 * Seals and opens single chunks with AES-256-GCM through OpenSSL's EVP calls, writes and parses
 * the unencrypted header in front of them, and converts between plain and sealed lengths. A chunk
 * opens only with the key, salt and chunk number it was sealed with; the salt travels in the
 * header, while the caller finds the key and counts the chunks. Nothing is kept between calls.
 */
#include "objects/objectseal.h"

#include "base/crypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace zb {

namespace seal {

namespace {

const char kMagic[kMagicBytes + 1] = "ZOBJSEAL";

// The salt, then the number as eight big-endian bytes: 258 ends in 01 02. Sealing and opening
// share this layout, so changing it makes chunks already stored fail to open.
std::string additionalData(const std::string& salt, uint64_t index)
{
    std::string aad = salt;
    for (int shift = 56; shift >= 0; shift -= 8)
        aad.push_back(static_cast<char>((index >> shift) & 0xff));
    return aad;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytesOf(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

// The fields are joined unpadded, so they must already be 8 and 16 bytes long for readHeader() to
// cut them at the right places.
std::string headerText(const Header& header)
{
    return std::string(kMagic, kMagicBytes) + header.keyId + header.salt;
}

bool readHeader(const std::string& bytes, Header* out)
{
    if (bytes.size() < kHeaderBytes || bytes.compare(0, kMagicBytes, kMagic, kMagicBytes) != 0)
        return false;
    out->keyId = bytes.substr(kMagicBytes, 8);
    out->salt = bytes.substr(kMagicBytes + 8, 16);
    return true;
}

bool sealChunk(const std::string& key, const std::string& salt, uint64_t index, const char* plain,
               size_t length, std::string* out)
{
    unsigned char nonce[kNonceBytes];
    // GCM breaks down when a nonce repeats under one key, so each chunk draws its own.
    if (key.size() != 32 || !randomBytes(nonce, sizeof nonce))
        return false;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::string aad = additionalData(salt, index);
    int n = 0;
    // With a null output buffer, the update takes its input as additional data: authenticated, not
    // encrypted.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytesOf(aad), static_cast<int>(aad.size())) != 1)
        return false;
    const size_t start = out->size();
    out->resize(start + kNonceBytes + length + kTagBytes);
    auto* dst = reinterpret_cast<unsigned char*>(&(*out)[start]);
    std::memcpy(dst, nonce, kNonceBytes);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plain),
                          static_cast<int>(length)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + kNonceBytes + written, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + kNonceBytes + length) != 1) {
        // Takes the room back, so *out is as long as it was before the call.
        out->resize(start);
        return false;
    }
    return true;
}

// The plain bytes are written before the tag is checked, so a caller must discard the buffer on
// false.
bool openChunk(const std::string& key, const std::string& salt, uint64_t index, const char* sealed,
               size_t length, char* plain)
{
    if (key.size() != 32 || length < kOverhead || length > kSealedChunk)
        return false;
    const auto* src = reinterpret_cast<const unsigned char*>(sealed);
    const size_t plainLength = length - kOverhead;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::string aad = additionalData(salt, index);
    int n = 0;
    unsigned char tag[kTagBytes];
    std::memcpy(tag, src + kNonceBytes + plainLength, kTagBytes);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), src) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytesOf(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain), &n, src + kNonceBytes,
                          static_cast<int>(plainLength)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1)
        return false;
    // Only a matching tag lets the plain bytes out.
    return EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain) + n, &n) == 1;
}

int64_t sealedSizeOfChunks(int64_t plainBytes)
{
    // Rounds up: 65537 plain bytes make 2 chunks and 65537 + 56 = 65593 sealed bytes.
    const int64_t chunks = (plainBytes + static_cast<int64_t>(kChunk) - 1) / static_cast<int64_t>(kChunk);
    return plainBytes + chunks * static_cast<int64_t>(kOverhead);
}

int64_t plainSizeOfChunks(int64_t sealedBytes)
{
    if (sealedBytes < 0)
        return -1;
    const int64_t whole = sealedBytes / static_cast<int64_t>(kSealedChunk);
    const int64_t rest = sealedBytes % static_cast<int64_t>(kSealedChunk);
    // A short last chunk must hold at least one plain byte. 65593 leaves a rest of 29, which gives
    // 65536 + 1; a rest of 28 is refused.
    if (rest != 0 && rest <= static_cast<int64_t>(kOverhead))
        return -1;
    return whole * static_cast<int64_t>(kChunk) + (rest == 0 ? 0 : rest - static_cast<int64_t>(kOverhead));
}

} // namespace seal

} // namespace zb
