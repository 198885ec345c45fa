/*
 * Turns the host's proxy setting into Qt's form; requests and log lines share one lookup, so both
 * follow the same rules.
 */
#include "hxproxyfactory.h"

#include <QNetworkProxy>
#include <QUrl>

#include "hx/hxproxy.h"

namespace {

HxProxy proxyFor(const QUrl& url)
{
    return HxProxySetting::current().proxyFor(url.scheme().toStdString(),
                                              url.host(QUrl::FullyDecoded).toStdString());
}

} // namespace

QList<QNetworkProxy> HxProxyFactory::queryProxy(const QNetworkProxyQuery& query)
{
    const HxProxy proxy = proxyFor(query.url());
    // Qt expects a non-empty list, so a direct route is an explicit NoProxy entry.
    if (proxy.isDirect())
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    QNetworkProxy chosen(QNetworkProxy::HttpProxy, QString::fromStdString(proxy.host),
                         static_cast<quint16>(proxy.port), QString::fromStdString(proxy.user),
                         QString::fromStdString(proxy.password));
    // No direct entry follows, so a failing proxy fails the request instead of being bypassed.
    return {chosen};
}

QString HxProxyFactory::proxyAddressFor(const QUrl& url)
{
    return QString::fromStdString(proxyFor(url).address());
}
