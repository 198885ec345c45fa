#include "archivefingerprint.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr qint64 kReadChunk = 1048576;
}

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
    if (!info.isFile())
        return out;
    out.size = info.size();
    out.mtimeMs = info.lastModified().toMSecsSinceEpoch();
    return out;
}

ArchiveFingerprint ArchiveFingerprint::ofFile(const QString& path, const std::function<bool()>& stopRequested)
{
    ArchiveFingerprint out = statOfFile(path);
    QFile file(path);
    if (out.size < 0 || !file.open(QIODevice::ReadOnly))
        return ArchiveFingerprint();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    for (;;) {
        if (stopRequested && stopRequested())
            return ArchiveFingerprint();
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return ArchiveFingerprint();
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    // The time as it is after the read: a writer during the read shows.
    const ArchiveFingerprint after = statOfFile(path);
    if (after.size != out.size || after.mtimeMs != out.mtimeMs)
        return ArchiveFingerprint();
    out.sha256 = QString::fromLatin1(hash.result().toHex());
    return out;
}
