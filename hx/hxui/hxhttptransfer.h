#pragma once

// One request of the HTTP facility in flight: sends it, watches for stalls and
// the body cap, and hands the outcome to the response exactly once.

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class HxHttpRequest;
class HxHttpResponse;

class HxHttpTransfer : public QObject {
    Q_OBJECT
public:
    // Takes `request` and, until it completes, `response`.
    HxHttpTransfer(HxHttpRequest* request, HxHttpResponse* response, QObject* receiver,
                   QObject* parent);
    ~HxHttpTransfer() override;

    void start(QNetworkAccessManager* network);

private slots:
    void onProgress();
    void onReadyRead();
    void onMetaDataChanged();
    void onFinished();
    void onStalled();
    void onReceiverGone();

private:
    enum class Failure { None, Stalled, TooLarge, BadUrl, ReceiverGone };

    void abortWith(Failure failure);
    bool takeBody();
    void complete(bool bSuccessed, unsigned int status);
    void logFailure(int status, int networkError) const;

    HxHttpRequest* m_request;
    HxHttpResponse* m_response;
    QPointer<QObject> m_receiver;
    QPointer<QNetworkReply> m_reply;
    QTimer* m_stallTimer;
    QByteArray m_body;
    Failure m_failure = Failure::None;
    bool m_completed = false;
};
