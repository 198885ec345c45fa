/*
 * Checks the environment settings in a fixed order (log API address, upload and download hosts,
 * storage scheme, proxy) and stops at the first one it refuses. Each value but the proxy comes
 * through setting(), which puts in the built-in default and remembers doing so, letting refusal()
 * say where a bad value came from. The two address tests depend on nothing but their text. The
 * caller's proxy object is written last, so it stays untouched when any check fails.
 */
#include "hostsettings.h"

#include <QByteArray>
#include <QUrl>

#include "hx/hxproxy.h"

namespace {

struct Setting {
    QString value;
    bool builtIn = false;
};

// A variable that is unset and one set to nothing both give the built-in default.
Setting setting(const char* name, const char* builtIn)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        return {QString::fromUtf8(builtIn), true};
    return {QString::fromUtf8(value), false};
}

bool clean(const QString& text)
{
    // Space, tab, CR and LF all lie at or below 0x20, so one comparison catches them with the
    // other control characters.
    for (QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QString refusal(const char* name, const Setting& value, const char* what)
{
    return QStringLiteral("%1 is not %2: \"%3\"%4")
        .arg(QLatin1String(name), QLatin1String(what), value.value,
             value.builtIn ? QStringLiteral(" (the built-in default)") : QString());
}

} // namespace

bool HostSettings::isHttpUrl(const QString& text)
{
    if (!(text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"))))
        return false;
    if (!clean(text))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

bool HostSettings::isHostAndPort(const QString& text)
{
    if (text.isEmpty() || text.size() > 255)
        return false;
    // "/", "@", "?" and "#" are not in this set, so no path, user name or query can slip in behind
    // the scheme added below.
    for (QChar c : text) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char(':')
              || c == QLatin1Char('[') || c == QLatin1Char(']')))
            return false;
    }
    const QUrl url(QStringLiteral("http://") + text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty())
        return false;
    // A port that is there must be a number in range ("h:" and "h:x" are not).
    const int bracket = text.lastIndexOf(QLatin1Char(']'));
    // "[::1]:80" has its last colon behind the bracket, so the port is checked; in "[::1]" the
    // last colon comes before it, so there is no port to check.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon > bracket && (text.startsWith(QLatin1Char('[')) || text.count(QLatin1Char(':')) == 1))
        return url.port() >= 1 && url.port() <= 65535;
    return true;
}

bool HostSettings::check(QString* error, HxProxySetting* proxyOut)
{
    const Setting logApi = setting("ZENTU_COLLECT_LOG_API", ZENTU_HOST_DEFAULT_LOG_API);
    if (!isHttpUrl(logApi.value)) {
        *error = refusal("ZENTU_COLLECT_LOG_API", logApi, "a URL with a scheme and a host (http://host:port)");
        return false;
    }
    const char* const hosts[][2] = {{"ZENTU_COLLECT_UPLOAD_HOST", ZENTU_HOST_DEFAULT_UPLOAD_HOST},
                                    {"ZENTU_COLLECT_DOWNLOAD_HOST", ZENTU_HOST_DEFAULT_DOWNLOAD_HOST}};
    for (const auto& host : hosts) {
        const Setting value = setting(host[0], host[1]);
        if (!isHostAndPort(value.value)) {
            *error = refusal(host[0], value, "a storage address host:port (no scheme, no path)");
            return false;
        }
    }
    const Setting scheme = setting("ZENTU_COLLECT_STORAGE_SCHEME", ZENTU_HOST_DEFAULT_STORAGE_SCHEME);
    if (scheme.value != QLatin1String("http") && scheme.value != QLatin1String("https")) {
        *error = refusal("ZENTU_COLLECT_STORAGE_SCHEME", scheme, "http or https");
        return false;
    }
    const HxProxySetting proxy = HxProxySetting::fromEnvironment();
    if (!proxy.error().empty()) {
        *error = QString::fromStdString(proxy.error());
        return false;
    }
    if (proxyOut)
        *proxyOut = proxy;
    return true;
}
