#pragma once

// The command line of `zentu`.

#include <QString>
#include <QStringList>

#include <cstdint>

struct HostOptions {
    enum class Outcome { Run, Help, Version, Error };

    std::uint64_t userId = 0;
    QString home;        // --home: sets ZENTU_HOME
    QString backendFile; // --backend: a back end's endpoints.json
    QString secretFile;  // --secret-file: the login secret

    // Reads `arguments` (program name first). On Error, `message` says why.
    static Outcome parse(const QStringList& arguments, HostOptions* options, QString* message);
    static QString helpText();
};
