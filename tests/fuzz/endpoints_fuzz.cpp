// Arbitrary bytes as a back end's endpoints.json, read by the host's own
// start-up code (zentu --backend FILE). Accepted endpoints must be what the
// settings can carry: an http(s) URL and a host with a port, no line breaks.

#include "hostenvironment.h"
#include "hostoptions.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {
QTemporaryDir* g_dir = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = new QTemporaryDir(QDir::tempPath() + "/zentu-fuzz-endpoints-XXXXXX");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = g_dir->filePath(QStringLiteral("endpoints.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    qunsetenv("ZENTU_COLLECT_LOG_API");
    HostOptions options;
    options.backendFile = path;
    HostEnvironment environment;
    QString error;
    if (environment.apply(options, &error)) {
        const QByteArray api = qgetenv("ZENTU_COLLECT_LOG_API");
        const QByteArray storage = qgetenv("ZENTU_COLLECT_UPLOAD_HOST");
        if (!(api.startsWith("http://") || api.startsWith("https://")) || api.contains('\n') ||
            storage.isEmpty() || storage.contains('\n') || storage.contains('/'))
            __builtin_trap();
    }
    return 0;
}
