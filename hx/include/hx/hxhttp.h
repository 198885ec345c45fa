#pragma once

// The host's asynchronous HTTP facility, on the thread of the Qt event loop
// that first uses it (the host's main thread).
//
// Completion contract: when a request has ended the facility invokes the
// named slot of the receiver (Qt's encoded form, "1slotX(bool)") on the
// receiver's thread with bSuccessed. Inside the slot QObject::sender() is the
// HxHttpResponse; it is a QIODevice whose readAll() gives the whole body,
// status() the HTTP status and getUrl() the URL of the request. Requests and
// responses belong to the facility: callers never delete them.
//
// bSuccessed is false for a transport failure, a time-out (30 s without
// progress), a body over the cap (4 MiB) or a status of 400 and above other
// than 403. GET is used for getNocachedResponse and for requests made with the
// flag false, POST for the flag true.

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

#include "hx/hxexport.h"

class QObject;

enum HxHttpCachePolicy {
    HxHttpCachePolicy_Default = 0,
    HxHttpCachePolicy_NoCache = 1,
};

class HX_EXPORT HxHttpRequest {
public:
    HxHttpRequest(const QString& url, const QString& category, HxHttpCachePolicy policy,
                  bool flag);

    void addHeader(const QByteArray& name, const QByteArray& value);
    void setBody(const QByteArray& body);

    const QString& url() const { return m_url; }
    const QString& category() const { return m_category; }
    HxHttpCachePolicy cachePolicy() const { return m_policy; }
    bool flag() const { return m_flag; }
    const QList<QPair<QByteArray, QByteArray>>& headers() const { return m_headers; }
    const QByteArray& body() const { return m_body; }

private:
    QString m_url;
    QString m_category;
    HxHttpCachePolicy m_policy;
    bool m_flag;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
};

class HX_EXPORT HxHttpResponse : public QIODevice {
    Q_OBJECT
public:
    explicit HxHttpResponse(const QString& url, QObject* parent = nullptr);
    ~HxHttpResponse() override;

    unsigned int status() const { return m_status; }
    QString getUrl() const { return m_url; }

    // Used by the facility to fill the response before completion.
    void setResult(unsigned int status, const QByteArray& body);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

signals:
    void finished(bool bSuccessed);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    QString m_url;
    unsigned int m_status = 0;
    QByteArray m_body;
    qint64 m_pos = 0;
};

class HX_EXPORT HxHttpManager {
public:
    static HxHttpResponse* getNocachedResponse(const QString& url, const QString& category,
                                               QObject* receiver, const char* slot);
    // Takes ownership of `request`.
    static HxHttpResponse* get(HxHttpRequest* request, QObject* receiver, const char* slot);

    // CA file used to verify https peers (empty: the system's CA store).
    static void setCaFile(const QString& path);

    // The signed-in user's session, as the host sets it: every request to a
    // URL under `logApiBase` ("scheme://host:port[/path]") that does not name
    // an Authorization header of its own gets "Authorization: <ticket()>".
    // `ticket` runs on the facility's thread for each such request, so it
    // must answer at once (a cached ticket, renewed before it expires); an
    // empty answer sends the request without one. An empty base URL or no
    // function ends the session. Any thread.
    static void setSession(const QString& logApiBase, std::function<QByteArray()> ticket);

    // Ends the facility on the thread it runs on, while the application and
    // Qt's TLS back end still exist: requests still in flight end without a
    // completion, and open connections (TLS ones among them) are closed now
    // rather than by Qt's own teardown after the application has gone. A
    // later request starts it anew. The host calls it when it stops.
    static void shutdown();
};
