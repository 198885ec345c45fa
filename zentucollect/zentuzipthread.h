#pragma once

#include "utils/stagingnames.h"

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>

#include "archivefingerprint.h"

// The packaging thread: copies the listed files and folders into a private
// staging folder, packs it into one zip archive and reports with exactly one
// signalZipResult per job. A job ended by stopThread emits nothing. It also
// reads archives for their fingerprint (the SHA-256 of an archive of
// hundreds of MiB must not be taken on the main thread): a packing job
// before it reports, a check job (startCheck) for an archive on disk.
//
// signalZipResult is emitted on the thread that owns this object (the main
// thread): the job hands its result to that thread with the number of the
// job, and a result whose job has since been stopped or replaced is dropped
// there, so a late result is never taken for that of the job that followed.
class ZentuZipThread : public QThread {
    Q_OBJECT
public:
    // Result codes besides those of ZipCompressor.
    enum Result {
        kNothingCopied = -1,
        kTooLarge = -2,
        // The private staging folder (or its parent) is a link, not ours, or
        // cannot be made or cleared; nothing was copied.
        kStagingUnsafe = 5,
        // A listed file that is there to be read found no room in the
        // staging folder (ENOSPC, EDQUOT, EFBIG); nothing was packed.
        kNoRoomToStage = 6,
    };

    explicit ZentuZipThread(QObject* parent = nullptr);
    ~ZentuZipThread() override;

    // Stops a running job, stores the inputs and starts the thread at the
    // lowest priority. Called on the main thread. The staging folder is
    // "staging/<uid>/<stagingName>" in the host's temporary folder, so jobs
    // of two tasks (two instances) never share one; without a name the
    // archive's base name is used.
    void startZip(const QList<QString>& fileList, const QString& zipPath, int maxSizeMB,
                  const QString& stagingName = QString());
    // Stops a running job and starts one that only reads `zipPath` for its
    // fingerprint; it reports with signalArchiveChecked (an invalid
    // fingerprint when the file cannot be read).
    void startCheck(const QString& zipPath);
    // The fingerprint of the archive of the latest packing job whose result
    // was delivered (invalid when its result was not 0). Main thread.
    const ArchiveFingerprint& lastFingerprint() const { return m_lastFingerprint; }
    // The staging folder of all jobs of the signed-in user.
    static QString userStagingFolder();

signals:
    void signalZipResult(const QString& zipPath, int result);
    void signalArchiveChecked(const QString& zipPath, const ArchiveFingerprint& fingerprint);
    // From the job to this object's thread; carries the job's number.
    void signalJobFinished(const QString& zipPath, int result, const ArchiveFingerprint& fingerprint,
                           quint64 generation, QPrivateSignal);

protected:
    void run() override;

private slots:
    void slotJobFinished(const QString& zipPath, int result, const ArchiveFingerprint& fingerprint,
                         quint64 generation);

private:
    void _startJob(bool bCheckOnly);
    bool _prepareStaging();

    QList<QString> m_fileList;
    QString m_zipPath;
    int m_maxSizeMB = 0;
    bool m_bCheckOnly = false;

    // Written on the main thread before the job starts; read by the job.
    QString m_stagingRoot;
    QString m_stagingPath;
    quint64 m_jobGeneration = 0;

    // Main thread only: the number of the job whose result is awaited, and
    // what the kind of that job is.
    quint64 m_generation = 0;
    bool m_bAwaitingCheck = false;
    ArchiveFingerprint m_lastFingerprint;

    // The job's own: names taken in the staging folder.
    StagingNames m_stagingNames;

    // Stored by the job as its very last step and loaded after every stop:
    // an edge between the job's last touch of the members and the next
    // writer that the thread sanitizer sees too (Qt's own is inside a
    // library it cannot see into).
    std::atomic<quint64> m_jobsEnded{0};
    void _awaitJobEnd();
};
