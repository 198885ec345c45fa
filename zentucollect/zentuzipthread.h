#pragma once

#include <QList>
#include <QString>
#include <QThread>

#include <atomic>

// The packaging thread: copies the listed files and folders into a private
// staging folder, packs it into one zip archive and reports with exactly one
// signalZipResult per job. A job ended by stopThread emits nothing.
class ZentuZipThread : public QThread {
    Q_OBJECT
public:
    explicit ZentuZipThread(QObject* parent = nullptr);
    ~ZentuZipThread() override;

    // Stops a running job, stores the inputs and starts the thread at the
    // lowest priority. Called on the main thread.
    void startZip(const QList<QString>& fileList, const QString& zipPath, int maxSizeMB);

signals:
    void signalZipResult(const QString& zipPath, int result);

protected:
    void run() override;

private:
    QList<QString> m_fileList;
    QString m_zipPath;
    int m_maxSizeMB = 0;
};
