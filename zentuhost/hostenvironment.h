#pragma once

// Puts the command line's choices into the environment that the host
// framework and the component read their settings from, before either runs:
// ZENTU_HOME from --home, and the ZENTU_COLLECT_* endpoints from a back end's
// endpoints.json. Also works out the login secret file and the log API base
// URL that the host's own services use.

#include <QByteArray>
#include <QDir>
#include <QJsonObject>
#include <QString>

struct HostOptions;

class HostEnvironment {
public:
    // False with `error` set when a folder or the endpoints file is unusable.
    bool apply(const HostOptions& options, QString* error);

    const QString& secretFile() const { return m_secretFile; }
    const QByteArray& logApiBase() const { return m_logApiBase; }
    const QByteArray& caFile() const { return m_caFile; }

private:
    bool applyHome(const QString& home, QString* error);
    bool applyBackendFile(const QString& path, QString* error);
    bool applyTlsSettings(const QJsonObject& endpoints, const QDir& folder, const QString& path, QString* error);

    QString m_secretFile;
    QByteArray m_logApiBase;
    QByteArray m_caFile;
};
