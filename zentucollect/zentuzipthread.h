#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QThread>

#include <atomic>

// The packaging thread: copies the listed files and folders into a private
// staging folder, packs it into one zip archive and reports with exactly one
// signalZipResult per job. A job ended by stopThread emits nothing.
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
    };

    explicit ZentuZipThread(QObject* parent = nullptr);
    ~ZentuZipThread() override;

    // Stops a running job, stores the inputs and starts the thread at the
    // lowest priority. Called on the main thread.
    void startZip(const QList<QString>& fileList, const QString& zipPath, int maxSizeMB);

signals:
    void signalZipResult(const QString& zipPath, int result);
    // From the job to this object's thread; carries the job's number.
    void signalJobFinished(const QString& zipPath, int result, quint64 generation, QPrivateSignal);

protected:
    void run() override;

private slots:
    void slotJobFinished(const QString& zipPath, int result, quint64 generation);

private:
    bool _prepareStaging();
    QString _stagingTarget(const QString& path, bool bFolder);

    QList<QString> m_fileList;
    QString m_zipPath;
    int m_maxSizeMB = 0;

    // Written on the main thread before the job starts; read by the job.
    QString m_stagingRoot;
    QString m_stagingPath;
    quint64 m_jobGeneration = 0;

    // Main thread only: the number of the job whose result is awaited.
    quint64 m_generation = 0;

    // The job's own: names taken in the staging folder.
    QSet<QString> m_stagedNames;

    // Stored by the job as its very last step and loaded after every stop:
    // an edge between the job's last touch of the members and the next
    // writer that the thread sanitizer sees too (Qt's own is inside a
    // library it cannot see into).
    std::atomic<quint64> m_jobsEnded{0};
    void _awaitJobEnd();
};
