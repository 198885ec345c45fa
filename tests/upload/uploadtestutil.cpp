/*
 * Makes the upload tests' files with reproducible content, reads and hashes them back, and builds
 * the answers a scripted server gives.
 */
#include "uploadtestutil.h"

#include <QCryptographicHash>
#include <QFile>

QByteArray patternBytes(qint64 size)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    // A linear congruential generator with a fixed seed, wrapping at 32 bits, so a shorter pattern
    // is the start of a longer one.
    quint32 state = 0x9e3779b9u;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The low bits repeat after short periods, the lowest one every two steps, so the top byte
        // is used.
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

bool writePatternFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = patternBytes(size);
    return file.write(bytes) == bytes.size();
}

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    // Empty for an unreadable file and for an empty one alike.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha256OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

ScriptedAnswer answer(int status, const std::string& body, int delayMs)
{
    ScriptedAnswer a;
    a.status = status;
    a.body = body;
    a.delayMs = delayMs;
    return a;
}

ScriptedAnswer droppedConnection()
{
    ScriptedAnswer a;
    a.dropConnection = true;
    return a;
}
