#pragma once

// The engine behind HxHttpManager: one QNetworkAccessManager on the thread of
// the first request (the host's main thread), and one HxHttpTransfer per
// request in flight.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

#include "hx/hxexport.h"

class QNetworkAccessManager;
class HxHttpRequest;
class HxHttpResponse;

class HX_EXPORT HxHttpEngine : public QObject {
    Q_OBJECT
public:
    // The engine of the process; made on the calling thread at the first use.
    static HxHttpEngine* instance();

    // Sends `request` (taking it) and returns the response whose finished(bool)
    // is connected to `slot` of `receiver`.
    HxHttpResponse* send(HxHttpRequest* request, QObject* receiver, const char* slot);

    // Deletes the engine of the process (on its own thread), with its
    // requests and connections; the next instance() makes a new one.
    static void shutdown();

    static void setCaFile(const QString& path);
    static QString caFile();

    static void setSession(const QString& logApiBase, std::function<QByteArray()> ticket);
    // The session's ticket when `url` lies under its base URL, else empty.
    static QByteArray sessionTicketFor(const QString& url);

    // A transfer without progress for this long fails (30 s). Tests shorten
    // it; 0 restores the default.
    static void setStallTimeoutForTests(int ms);
    static int stallTimeoutMs();

    // Bodies longer than this fail (4 MiB).
    static constexpr qint64 kBodyCap = 4 * 1024 * 1024;

private:
    explicit HxHttpEngine(QObject* parent);
    void start(HxHttpRequest* request, HxHttpResponse* response, QObject* receiver);

    QNetworkAccessManager* m_network;
};
