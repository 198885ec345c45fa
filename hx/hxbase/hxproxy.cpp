/*
 * Decides which proxy, if any, a request uses, from environment variables or a setting installed
 * by the host. Each variable's text goes through parse, which fills a proxy or gives a reason that
 * the setting keeps as its error. One process-wide setting is shared under a mutex and handed out
 * as a copy. A lookup tries the override first, then the no_proxy entries, then the request's
 * scheme.
 */
#include "hx/hxproxy.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <mutex>

namespace {

constexpr int kDefaultProxyPort = 1080;

// Guards both the flag and the setting below, so the first reading happens once even when threads
// race for it.
std::mutex g_currentMutex;
bool g_currentRead = false;
HxProxySetting g_current;

// Changes ASCII letters only, whatever the locale; the bytes of a UTF-8 name pass through
// unchanged.
std::string lower(std::string text)
{
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

std::string firstSet(const char* first, const char* second)
{
    QByteArray value = qgetenv(first);
    if (value.isEmpty() && second)
        value = qgetenv(second);
    return value.trimmed().toStdString();
}

// Reduces entries to the bare form that bypasses compares: "[::1], .Example.com" gives "::1" and
// "example.com".
std::vector<std::string> splitNoProxy(const std::string& text)
{
    std::vector<std::string> entries;
    for (const QString& part : QString::fromStdString(text).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString entry = part.trimmed().toLower();
        if (entry.startsWith(QLatin1Char('[')) && entry.contains(QLatin1Char(']')))
            entry = entry.mid(1, entry.indexOf(QLatin1Char(']')) - 1);
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (!entry.isEmpty())
            entries.push_back(entry.toStdString());
    }
    return entries;
}

// An unset variable is a success that leaves *proxy untouched; false means *error has been filled.
bool readVariable(const char* name, const char* alternative, bool requireScheme, HxProxy* proxy,
                  std::string* error)
{
    const std::string text = firstSet(name, alternative);
    if (text.empty())
        return true;
    std::string why;
    if (HxProxySetting::parse(text, requireScheme, proxy, &why))
        return true;
    // The value itself stays out: it may hold a password.
    *error = std::string(name) + " " + why;
    return false;
}

} // namespace

std::string HxProxy::address() const
{
    if (isDirect())
        return {};
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Writes *proxy only after every check has passed, and *error only on failure; both pointers must
// be valid.
bool HxProxySetting::parse(const std::string& text, bool requireScheme, HxProxy* proxy, std::string* error)
{
    QString value = QString::fromStdString(text).trimmed();
    for (QChar c : value) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) {
            *error = "holds a blank or a control character";
            return false;
        }
    }
    if (!value.contains(QLatin1String("://"))) {
        if (requireScheme) {
            *error = "is not a URL with a scheme and a host (http://host:port)";
            return false;
        }
        // Without this, QUrl would take "proxy:3128" for a scheme "proxy" with the path "3128".
        value.prepend(QLatin1String("http://"));
    }
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        *error = "is not a URL with a scheme and a host (http://host:port)";
        return false;
    }
    if (url.scheme().toLower() != QLatin1String("http")) {
        *error = "names a proxy scheme other than http";
        return false;
    }
    if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() || url.hasFragment()) {
        *error = "has a path, query or fragment; a proxy is http://host:port";
        return false;
    }
    // Fully decoded, so a password written as "p%40ss" is kept as "p@ss".
    proxy->host = url.host(QUrl::FullyDecoded).toStdString();
    proxy->port = url.port(kDefaultProxyPort);
    proxy->user = url.userName(QUrl::FullyDecoded).toStdString();
    proxy->password = url.password(QUrl::FullyDecoded).toStdString();
    return true;
}

HxProxySetting HxProxySetting::fromEnvironment()
{
    HxProxySetting setting;
    if (!firstSet("ZENTU_COLLECT_PROXY", nullptr).empty()) {
        // Set before parsing: a malformed override still counts as the origin, so requests go
        // direct instead of falling back to the other variables.
        setting.m_origin = "ZENTU_COLLECT_PROXY";
        if (!readVariable("ZENTU_COLLECT_PROXY", nullptr, true, &setting.m_all, &setting.m_error))
            setting.m_all = HxProxy();
        return setting;
    }
    // Stops at the first bad variable, whose error is kept; both proxies are then cleared, even
    // one that parsed well.
    if (!readVariable("https_proxy", "HTTPS_PROXY", false, &setting.m_https, &setting.m_error)
        || !readVariable("http_proxy", nullptr, false, &setting.m_http, &setting.m_error)) {
        setting.m_https = HxProxy();
        setting.m_http = HxProxy();
        return setting;
    }
    setting.m_noProxy = splitNoProxy(firstSet("no_proxy", "NO_PROXY"));
    return setting;
}

HxProxySetting HxProxySetting::current()
{
    std::lock_guard<std::mutex> lock(g_currentMutex);
    if (!g_currentRead) {
        g_current = fromEnvironment();
        g_currentRead = true;
    }
    return g_current;
}

void HxProxySetting::setCurrent(const HxProxySetting& setting)
{
    std::lock_guard<std::mutex> lock(g_currentMutex);
    g_current = setting;
    // Keeps a later current() from replacing this setting with the environment's.
    g_currentRead = true;
}

bool HxProxySetting::bypasses(const std::string& host) const
{
    const std::string name = lower(host);
    for (const std::string& entry : m_noProxy) {
        if (entry == "*" || name == entry)
            return true;
        // The dot check keeps matches on label boundaries: for "example.com", "api.example.com"
        // has '.' at index 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at index 2
        // and does not.
        if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0
            && name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

HxProxy HxProxySetting::proxyFor(const std::string& scheme, const std::string& host) const
{
    // The override also ignores no_proxy and applies to any scheme.
    if (!m_origin.empty())
        return m_all;
    if (host.empty() || bypasses(host))
        return HxProxy();
    const std::string which = lower(scheme);
    if (which == "https")
        return m_https;
    if (which == "http")
        return m_http;
    return HxProxy();
}

HxProxy HxProxySetting::proxyForUrl(const std::string& url) const
{
    const QUrl parsed(QString::fromStdString(url));
    return proxyFor(parsed.scheme().toStdString(), parsed.host(QUrl::FullyDecoded).toStdString());
}

// Tells only that credentials exist, never their values.
std::string HxProxySetting::describe() const
{
    auto withUser = [](const HxProxy& proxy) {
        return proxy.address() + (proxy.user.empty() ? "" : " (with credentials)");
    };
    if (!m_origin.empty())
        return m_all.isDirect() ? "none" : withUser(m_all) + " for every request (ZENTU_COLLECT_PROXY)";
    if (m_https.isDirect() && m_http.isDirect())
        return "none";
    std::string text;
    if (!m_https.isDirect())
        text += withUser(m_https) + " for https (https_proxy)";
    if (!m_http.isDirect())
        text += std::string(text.empty() ? "" : ", ") + withUser(m_http) + " for http (http_proxy)";
    if (!m_noProxy.empty()) {
        text += ", direct to";
        for (size_t i = 0; i < m_noProxy.size(); ++i)
            text += (i ? "," : " ") + m_noProxy[i];
        text += " (no_proxy)";
    }
    return text;
}
