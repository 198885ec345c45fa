#include "hxhttpengine.h"

#include "hx/hxhttp.h"
#include "hxhttptransfer.h"
#include "hxproxyfactory.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <mutex>

namespace {

constexpr int kDefaultStallTimeoutMs = 30 * 1000;

std::mutex g_engineMutex;
QPointer<HxHttpEngine> g_engine;

std::mutex g_caFileMutex;
QString g_caFile;

std::atomic<int> g_stallTimeoutMs{kDefaultStallTimeoutMs};

std::mutex g_sessionMutex;
QString g_sessionBase;
std::function<QByteArray()> g_sessionTicket;

// "http://h:1/api" covers "http://h:1/api", "http://h:1/api/..." and
// "http://h:1/api?...", never "http://h:1/apix" nor "http://h:1.evil".
bool isUnder(const QString& url, const QString& base)
{
    if (base.isEmpty() || !url.startsWith(base, Qt::CaseInsensitive))
        return false;
    if (url.size() == base.size())
        return true;
    const QChar next = url.at(base.size());
    return next == QLatin1Char('/') || next == QLatin1Char('?');
}

} // namespace

HxHttpEngine::HxHttpEngine(QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this))
{
    // Redirects are answers the caller sees, never followed behind its back.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The host's proxy setting, never Qt's own default (which goes direct
    // while the part client might have gone through a proxy).
    m_network->setProxyFactory(new HxProxyFactory);
}

HxHttpEngine* HxHttpEngine::instance()
{
    std::lock_guard<std::mutex> lock(g_engineMutex);
    if (g_engine)
        return g_engine;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread()) {
        // Goes away with the application, before Qt's networking does.
        g_engine = new HxHttpEngine(app);
    } else {
        auto* engine = new HxHttpEngine(nullptr);
        QObject::connect(QThread::currentThread(), &QThread::finished, engine, &QObject::deleteLater);
        g_engine = engine;
    }
    return g_engine;
}

HxHttpResponse* HxHttpEngine::send(HxHttpRequest* request, QObject* receiver, const char* slot)
{
    auto* response = new HxHttpResponse(request->url());
    if (receiver && slot)
        QObject::connect(response, SIGNAL(finished(bool)), receiver, slot);
    if (QThread::currentThread() == thread()) {
        start(request, response, receiver);
    } else {
        response->moveToThread(thread());
        QPointer<QObject> guardedReceiver(receiver);
        bool hadReceiver = receiver != nullptr;
        QMetaObject::invokeMethod(
            this,
            [this, request, response, guardedReceiver, hadReceiver] {
                // A receiver that went away meanwhile gets nothing.
                if (hadReceiver && !guardedReceiver) {
                    delete request;
                    delete response;
                    return;
                }
                start(request, response, guardedReceiver.data());
            },
            Qt::QueuedConnection);
    }
    return response;
}

void HxHttpEngine::start(HxHttpRequest* request, HxHttpResponse* response, QObject* receiver)
{
    auto* transfer = new HxHttpTransfer(request, response, receiver, this);
    transfer->start(m_network);
}

void HxHttpEngine::shutdown()
{
    HxHttpEngine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_engineMutex);
        engine = g_engine.data();
        g_engine = nullptr;
    }
    if (!engine)
        return;
    if (engine->thread() == QThread::currentThread()) {
        // The network manager goes with it: its connections close here.
        delete engine;
    } else {
        engine->deleteLater();
    }
}

void HxHttpEngine::setCaFile(const QString& path)
{
    {
        std::lock_guard<std::mutex> lock(g_caFileMutex);
        g_caFile = path;
    }
    // Open connections were verified against the previous trust: drop them, so
    // the next request verifies the peer anew.
    std::lock_guard<std::mutex> lock(g_engineMutex);
    if (HxHttpEngine* engine = g_engine.data()) {
        QMetaObject::invokeMethod(
            engine, [engine] { engine->m_network->clearConnectionCache(); },
            engine->thread() == QThread::currentThread() ? Qt::DirectConnection : Qt::QueuedConnection);
    }
}

QString HxHttpEngine::caFile()
{
    std::lock_guard<std::mutex> lock(g_caFileMutex);
    return g_caFile;
}

void HxHttpEngine::setSession(const QString& logApiBase, std::function<QByteArray()> ticket)
{
    QString base = logApiBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    g_sessionBase = ticket ? base : QString();
    g_sessionTicket = g_sessionBase.isEmpty() ? nullptr : std::move(ticket);
}

QByteArray HxHttpEngine::sessionTicketFor(const QString& url)
{
    std::function<QByteArray()> ticket;
    {
        std::lock_guard<std::mutex> lock(g_sessionMutex);
        if (!isUnder(url, g_sessionBase))
            return {};
        ticket = g_sessionTicket;
    }
    // Called outside the lock: the host's function may take its own locks.
    return ticket ? ticket() : QByteArray();
}

void HxHttpEngine::setStallTimeoutForTests(int ms)
{
    g_stallTimeoutMs = ms > 0 ? ms : kDefaultStallTimeoutMs;
}

int HxHttpEngine::stallTimeoutMs()
{
    return g_stallTimeoutMs;
}
