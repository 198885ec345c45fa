#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What an independent reader (Python's zipfile) sees in an archive.
struct ZipEntryInfo {
    QString name;
    int method = -1;
    quint32 crc = 0;
    qint64 size = -1;
    qint64 compressedSize = -1;
    qint64 dosTime = 0; // seconds since the epoch, local time, from the entry's date fields
    QByteArray extra;
    QByteArray comment;
    int internalAttr = -1;
    quint32 externalAttr = 0;
    int flags = 0;
};

struct ZipArchiveInfo {
    bool readable = false;
    QString error;
    QByteArray comment;
    // Name of the first entry whose data or CRC is bad, empty when all are good.
    QString firstBad;
    QList<ZipEntryInfo> entries;
    QList<QString> names() const;
};

// Reads the archive with Python's zipfile; `verifyData` also decompresses
// every entry and checks its CRC.
ZipArchiveInfo readZip(const QString& path, bool verifyData = true);

// Exit code of `unzip -tq archive` (0 when every entry tests good).
int unzipTest(const QString& path, QString* output = nullptr);

// Exit code of `7z t archive` (p7zip), 0 when it finds no error.
int sevenZipTest(const QString& path, QString* output = nullptr);

// The data of one entry, extracted by `unzip -p`.
QByteArray unzipEntry(const QString& path, const QString& name);

void writeFile(const QString& path, const QByteArray& data);
// Incompressible bytes, the same for the same seed.
QByteArray noise(qint64 size, quint32 seed);
void setMtime(const QString& path, qint64 seconds);
qint64 fileSize(const QString& path);
