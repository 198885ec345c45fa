#include "hxhttptransfer.h"

#include "hx/hxhttp.h"
#include "hxhttpengine.h"
#include "hxproxyfactory.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#endif

Q_LOGGING_CATEGORY(lcHxHttp, "zentu.hxui.http")

namespace {

// What may appear in a log: no query (it carries tickets and signatures), no
// user info, no fragment.
QString loggableUrl(const QString& url)
{
    return QUrl(url).adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment)
        .toString();
}

// A reply with an HTTP status whose error only restates that status (4xx/5xx
// answers); every other error is a failed transfer.
bool isHttpAnswer(int status, QNetworkReply::NetworkError error)
{
    if (status <= 0)
        return false;
    if (error == QNetworkReply::NoError)
        return true;
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
           || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// Qt's own texts may quote the URL with its query; these say only what the
// proxy did. Behind a proxy the connection is the proxy's, so a refused or
// timed-out connection is the proxy's too.
QString proxyTrouble(int networkError)
{
    switch (networkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError: return QStringLiteral(": the proxy refused the connection");
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError: return QStringLiteral(": the proxy closed the connection");
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError: return QStringLiteral(": the proxy's host was not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError: return QStringLiteral(": the proxy timed out");
    case QNetworkReply::ProxyAuthenticationRequiredError: return QStringLiteral(": the proxy refused the credentials");
    case QNetworkReply::UnknownProxyError: return QStringLiteral(": the proxy failed");
    case QNetworkReply::UnknownNetworkError: return QStringLiteral(": no connection through the proxy");
    default: return QString();
    }
}

bool isSuccessStatus(int status)
{
    // 403 reaches the caller as an answer: it asks for a new token then.
    return status < 400 || status == 403;
}

} // namespace

HxHttpTransfer::HxHttpTransfer(HxHttpRequest* request, HxHttpResponse* response, QObject* receiver,
                               QObject* parent)
    : QObject(parent),
      m_request(request),
      m_response(response),
      m_receiver(receiver),
      m_stallTimer(new QTimer(this))
{
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &HxHttpTransfer::onStalled);
    if (receiver) {
        // Nobody is left to read the answer: stop spending the network on it.
        connect(receiver, &QObject::destroyed, this, &HxHttpTransfer::onReceiverGone);
    }
}

HxHttpTransfer::~HxHttpTransfer()
{
    // The facility is shutting down before this request ended: the response
    // was never handed out to a slot, so it goes with us.
    delete m_response;
    delete m_request;
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void HxHttpTransfer::start(QNetworkAccessManager* network)
{
    QUrl url(m_request->url());
    QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        m_failure = Failure::BadUrl;
        // Never complete inside the caller's own call.
        QMetaObject::invokeMethod(this, &HxHttpTransfer::onFinished, Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (m_request->cachePolicy() == HxHttpCachePolicy_NoCache) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    }
    for (const auto& header : m_request->headers())
        request.setRawHeader(header.first, header.second);
    if (!request.hasRawHeader("Authorization")) {
        const QByteArray ticket = HxHttpEngine::sessionTicketFor(m_request->url());
        if (!ticket.isEmpty())
            request.setRawHeader("Authorization", ticket);
    }
#if QT_CONFIG(ssl)
    if (scheme == QLatin1String("https")) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        QString caFile = HxHttpEngine::caFile();
        if (!caFile.isEmpty())
            ssl.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
        request.setSslConfiguration(ssl);
    }
#endif

    m_reply = m_request->flag() ? network->post(request, m_request->body()) : network->get(request);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &HxHttpTransfer::onProgress);
    connect(m_reply, &QNetworkReply::uploadProgress, this, &HxHttpTransfer::onProgress);
    connect(m_reply, &QNetworkReply::readyRead, this, &HxHttpTransfer::onReadyRead);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &HxHttpTransfer::onMetaDataChanged);
    connect(m_reply, &QNetworkReply::finished, this, &HxHttpTransfer::onFinished);
#if QT_CONFIG(ssl)
    connect(m_reply, &QNetworkReply::sslErrors, this, &HxHttpTransfer::onSslErrors);
#endif
    m_stallTimer->start(HxHttpEngine::stallTimeoutMs());
}

void HxHttpTransfer::onProgress()
{
    if (!m_completed && m_failure == Failure::None)
        m_stallTimer->start(HxHttpEngine::stallTimeoutMs());
}

void HxHttpTransfer::onReadyRead()
{
    onProgress();
    if (!takeBody())
        abortWith(Failure::TooLarge);
}

void HxHttpTransfer::onMetaDataChanged()
{
    onProgress();
    bool known = false;
    qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && length > HxHttpEngine::kBodyCap)
        abortWith(Failure::TooLarge);
}

#if QT_CONFIG(ssl)
void HxHttpTransfer::onSslErrors(const QList<QSslError>& errors)
{
    // Never ignored: the transfer fails. The reasons name certificates, not
    // the URL's query.
    for (const QSslError& error : errors)
        qCWarning(lcHxHttp).noquote() << "TLS peer not accepted:" << error.errorString();
}
#endif

void HxHttpTransfer::onStalled()
{
    abortWith(Failure::Stalled);
}

void HxHttpTransfer::onReceiverGone()
{
    abortWith(Failure::ReceiverGone);
}

void HxHttpTransfer::abortWith(Failure failure)
{
    if (m_completed || m_failure != Failure::None)
        return;
    m_failure = failure;
    if (m_reply && m_reply->isRunning())
        m_reply->abort(); // finishes the reply, which ends up in onFinished
    else
        QMetaObject::invokeMethod(this, &HxHttpTransfer::onFinished, Qt::QueuedConnection);
}

bool HxHttpTransfer::takeBody()
{
    if (m_failure != Failure::None || !m_reply)
        return true;
    m_body += m_reply->readAll();
    return m_body.size() <= HxHttpEngine::kBodyCap;
}

void HxHttpTransfer::onFinished()
{
    if (m_completed)
        return;
    m_stallTimer->stop();
    if (!takeBody())
        m_failure = Failure::TooLarge;

    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    if (m_reply) {
        status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        error = m_reply->error();
    }
    bool answered = m_failure == Failure::None && isHttpAnswer(status, error);
    bool bSuccessed = answered && isSuccessStatus(status);
    if (!bSuccessed)
        logFailure(status, error);
    complete(bSuccessed, status > 0 ? static_cast<unsigned int>(status) : 0u);
}

void HxHttpTransfer::complete(bool bSuccessed, unsigned int status)
{
    m_completed = true;
    HxHttpResponse* response = m_response;
    m_response = nullptr;
    response->setResult(status, m_body);
    m_body.clear();

    QObject* receiver = m_receiver.data();
    if (!receiver || receiver->thread() == QThread::currentThread()) {
        // The connection is direct: once the emit returns, the slot has
        // returned and nobody may hold the response any more. Deleting it now
        // rather than later keeps it from outliving an event loop that never
        // gets back to deferred deletes.
        QPointer<HxHttpResponse> guard(response);
        emit response->finished(bSuccessed);
        delete guard.data();
    } else {
        // The slot runs on the receiver's thread with the response beside it,
        // and the response goes only after the slot returned.
        response->moveToThread(receiver->thread());
        QMetaObject::invokeMethod(
            response,
            [response, bSuccessed] {
                emit response->finished(bSuccessed);
                response->deleteLater();
            },
            Qt::QueuedConnection);
    }
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    deleteLater();
}

void HxHttpTransfer::logFailure(int status, int networkError) const
{
    const char* reason = "transfer failed";
    switch (m_failure) {
    case Failure::None:
        if (isHttpAnswer(status, static_cast<QNetworkReply::NetworkError>(networkError)))
            reason = "error status";
        break;
    case Failure::Stalled: reason = "no progress, timed out"; break;
    case Failure::TooLarge: reason = "answer body over the cap"; break;
    case Failure::BadUrl: reason = "unusable URL"; break;
    case Failure::ReceiverGone: return;
    }
    // A transfer that failed on its way through a proxy names the proxy: it
    // may be the proxy that is down or refusing.
    QString through;
    if (m_failure != Failure::BadUrl && status <= 0) {
        const QString proxy = HxProxyFactory::proxyAddressFor(QUrl(m_request->url()));
        if (!proxy.isEmpty())
            through = QStringLiteral("through proxy [%1]%2").arg(proxy, proxyTrouble(networkError));
    }
    qCWarning(lcHxHttp).noquote() << "HTTP request" << reason << "url=[" + loggableUrl(m_request->url()) + "]"
                                  << "status=[" + QString::number(status) + "]"
                                  << "error=[" + QString::number(networkError) + "]" << through;
}
