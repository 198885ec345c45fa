#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <string>

#include "host/sigslot.h"

class ZoneUploadThread;

// Uploads one archive to object storage as a resumable multipart upload in
// 2 MiB parts and reports the download URL with signalArkoUploadFinished.
// Lives on the main thread; each part travels on its ZoneUploadThread.
class ArkoUpload : public QObject, public xsignals::trackable {
    Q_OBJECT
public:
    explicit ArkoUpload(QObject* parent = nullptr);
    ~ArkoUpload() override;

    // False when an upload is already in progress.
    bool startUpload(const QString& file, bool bResume);
    void stop();
    bool isWorking() const;

signals:
    void signalArkoUploadFinished(QString uploadFile, QString uploadUrl);

    // (the upload issue adds the private slots and invokable steps)
};
