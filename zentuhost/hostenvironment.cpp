#include "hostenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "hostoptions.h"
#include "hostsettings.h"

namespace {

constexpr qint64 kEndpointsFileLimit = 64 * 1024;

QByteArray settingOr(const char* name, const char* builtIn)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QByteArray(builtIn) : value;
}

} // namespace

bool HostEnvironment::apply(const HostOptions& options, QString* error)
{
    m_secretFile = QString::fromLocal8Bit(qgetenv("ZENTU_LOGIN_SECRET_FILE"));
    if (!options.backendFile.isEmpty() && !applyBackendFile(options.backendFile, error))
        return false;
    if (!options.home.isEmpty() && !applyHome(options.home, error))
        return false;
    if (!options.secretFile.isEmpty())
        m_secretFile = QFileInfo(options.secretFile).absoluteFilePath();

    m_logApiBase = settingOr("ZENTU_COLLECT_LOG_API", ZENTU_HOST_DEFAULT_LOG_API);
    while (m_logApiBase.endsWith('/'))
        m_logApiBase.chop(1);
    m_caFile = settingOr("ZENTU_COLLECT_CA_FILE", ZENTU_HOST_DEFAULT_CA_FILE);
    return true;
}

bool HostEnvironment::applyHome(const QString& home, QString* error)
{
    const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(home));
    const bool existed = QFileInfo(path).isDir();
    if (!existed && !QDir().mkpath(path)) {
        *error = QStringLiteral("cannot create the host folder %1").arg(path);
        return false;
    }
    // A folder we make holds the user's logs and archives: the user's alone.
    if (!existed)
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("ZENTU_HOME", QFile::encodeName(path));
    return true;
}

bool HostEnvironment::applyBackendFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the endpoints file %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kEndpointsFileLimit), &parseError);
    const QJsonObject endpoints = document.object();
    const QString api = endpoints.value(QLatin1String("api")).toString();
    const QString storage = endpoints.value(QLatin1String("storage")).toString();
    if (!document.isObject() || !HostSettings::isHttpUrl(api) || !HostSettings::isHostAndPort(storage)) {
        *error = QStringLiteral("the endpoints file %1 has no usable \"api\" and \"storage\"").arg(path);
        return false;
    }
    qputenv("ZENTU_COLLECT_LOG_API", api.toUtf8());
    qputenv("ZENTU_COLLECT_UPLOAD_HOST", storage.toUtf8());
    qputenv("ZENTU_COLLECT_DOWNLOAD_HOST", storage.toUtf8());
    const QString secret = endpoints.value(QLatin1String("secretFile")).toString();
    if (!secret.isEmpty())
        m_secretFile = QFileInfo(QFileInfo(path).absoluteDir(), secret).absoluteFilePath();
    return applyTlsSettings(endpoints, QFileInfo(path).absoluteDir(), path, error);
}

// A back end serving https names its storage scheme and the CA that signed
// its certificate; without them the storage URLs would be plain http.
bool HostEnvironment::applyTlsSettings(const QJsonObject& endpoints, const QDir& folder, const QString& path,
                                       QString* error)
{
    const QJsonValue scheme = endpoints.value(QLatin1String("storageScheme"));
    if (!scheme.isUndefined()) {
        const QString text = scheme.toString();
        if (text != QLatin1String("http") && text != QLatin1String("https")) {
            *error = QStringLiteral("the endpoints file %1 has a \"storageScheme\" other than http or https").arg(path);
            return false;
        }
        qputenv("ZENTU_COLLECT_STORAGE_SCHEME", text.toUtf8());
    }
    const QString caFile = endpoints.value(QLatin1String("caFile")).toString();
    if (!caFile.isEmpty())
        qputenv("ZENTU_COLLECT_CA_FILE", QFile::encodeName(QFileInfo(folder, caFile).absoluteFilePath()));
    return true;
}
