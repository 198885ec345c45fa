#pragma once

// One request of the HTTP facility in flight: sends it, watches for stalls and
// the body cap, and hands the outcome to the response exactly once.

#include <QByteArray>
#include <QObject>
#include <QList>
#include <QPointer>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslError>
#endif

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
#if QT_CONFIG(ssl)
    void onSslErrors(const QList<QSslError>& errors);
#endif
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
