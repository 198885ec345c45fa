#pragma once

// The facility's proxies: the host's one proxy setting (hx/hxproxy.h) asked
// for every request, so the facility and the part client take the same road.
// Qt sends http requests to an http proxy in absolute form and tunnels https
// through it with CONNECT; the setting's Basic credentials answer the
// proxy's challenge.

#include <QNetworkProxyFactory>

class HxProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

    // The proxy a request to `url` goes through, as "http://host:port"; empty
    // when it goes direct. For log lines.
    static QString proxyAddressFor(const QUrl& url);
};
