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

    // The host log: --log FILE|- (empty: zentu.log in the log folder; "-":
    // standard error), --log-level or ZENTU_LOG_LEVEL, the size rotation of
    // ZENTU_LOG_MAX_SIZE (bytes, or with a K, M or G suffix; 0: never) and
    // ZENTU_LOG_KEEP (rotated files kept).
    QString logTarget;
    unsigned short logLevel = 1;
    std::uint64_t logMaxBytes = 10ull << 20;
    unsigned logKeep = 5;

    // Reads `arguments` (program name first) and the log settings of the
    // environment. On Error, `message` says why.
    static Outcome parse(const QStringList& arguments, HostOptions* options, QString* message);
    static QString helpText();
};
