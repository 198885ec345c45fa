/*
 * Identifies an archive by size, modification time and SHA-256, and names the first of these that
 * differs from a recorded fingerprint. ofFile notes size and time, hashes the content in chunks,
 * then looks at size and time again and gives a result only if they still match. A failure or a
 * stop request yields a default fingerprint, so the caller cannot tell the two apart from the
 * result.
 */
#include "archivefingerprint.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr qint64 kReadChunk = 1048576;
}

// An empty result means all three are equal. If both size and time differ, only "size" is
// reported.
QString ArchiveFingerprint::differenceFrom(const ArchiveFingerprint& recorded) const
{
    if (size != recorded.size)
        return QStringLiteral("size");
    if (mtimeMs != recorded.mtimeMs)
        return QStringLiteral("mtime");
    if (sha256 != recorded.sha256)
        return QStringLiteral("sha256");
    return QString();
}

ArchiveFingerprint ArchiveFingerprint::statOfFile(const QString& path)
{
    ArchiveFingerprint out;
    const QFileInfo info(path);
    // A missing path or a directory leaves the default values, whose negative size ofFile takes as
    // failure.
    if (!info.isFile())
        return out;
    out.size = info.size();
    out.mtimeMs = info.lastModified().toMSecsSinceEpoch();
    return out;
}

ArchiveFingerprint ArchiveFingerprint::ofFile(const QString& path, const std::function<bool()>& stopRequested)
{
    ArchiveFingerprint out = statOfFile(path);
    if (out.size < 0)
        return ArchiveFingerprint();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ArchiveFingerprint();
    // OpenSSL's SHA-256 uses the processor's SHA instructions where it has
    // them: hashing an archive costs a fraction of packing it.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A failed allocation gives null and ends in the common exit; an exception here would skip the
    // close of fd.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadChunk]);
    bool ok = hash && buffer && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
    while (ok) {
        // Asked before each read, so at most one chunk is hashed between two checks.
        if (stopRequested && stopRequested()) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buffer.get(), kReadChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero bytes mean the end of the file, a negative count a read error.
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(hash.get(), buffer.get(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(hash.get(), digest, &length) != 1)
        return ArchiveFingerprint();
    // The time as it is after the read: a writer during the read shows.
    const ArchiveFingerprint after = statOfFile(path);
    if (after.size != out.size || after.mtimeMs != out.mtimeMs)
        return ArchiveFingerprint();
    out.sha256 = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
    return out;
}
