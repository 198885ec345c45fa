#pragma once

#include <QMetaType>
#include <QString>

#include <functional>

// What an archive was when it was packed: its size, modification time and
// SHA-256. Kept with the task's resume state and compared before an upload
// resumes, so an archive that changed on disk is never uploaded as the
// task's. Reading the whole archive is slow: compute it on a worker thread.
struct ArchiveFingerprint {
    qint64 size = -1;
    qint64 mtimeMs = -1;
    QString sha256; // lower-case hex; empty when the file could not be read

    bool isValid() const { return size >= 0 && mtimeMs >= 0 && !sha256.isEmpty(); }
    bool operator==(const ArchiveFingerprint& other) const
    {
        return size == other.size && mtimeMs == other.mtimeMs && sha256 == other.sha256;
    }
    // The first of "size", "mtime", "sha256" that differs from `recorded`,
    // or empty when none does.
    QString differenceFrom(const ArchiveFingerprint& recorded) const;

    // Reads the file; stops early (invalid result) once `stopRequested`
    // answers true.
    static ArchiveFingerprint ofFile(const QString& path, const std::function<bool()>& stopRequested = {});
    // Size and time only, without reading the content.
    static ArchiveFingerprint statOfFile(const QString& path);
};

Q_DECLARE_METATYPE(ArchiveFingerprint)
