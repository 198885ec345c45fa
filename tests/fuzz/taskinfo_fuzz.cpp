// Arbitrary bytes as the answer of the task-info request: the answer and the
// file descriptions inside it come from the network and must never crash the
// parse, whatever they hold.

#include "config/collectconfig.h"

#include "hx/hxjson.h"
#include "hx/hxlog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The install type asks the application for its folder.
    static QCoreApplication* application = new QCoreApplication(*argc, *argv);
    (void)application;
    // The host's folders and the dump folder go to a private place, and the
    // log lines nowhere.
    static QTemporaryDir home(QDir::tempPath() + "/zentu-fuzz-taskinfo-XXXXXX");
    if (home.isValid()) {
        qputenv("ZENTU_HOME", QFile::encodeName(home.path()));
        qputenv("TMPDIR", QFile::encodeName(home.path()));
    }
    HxInstallLogHandler([](const HxLogMessage&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    HxJsonDocument answer;
    if (!answer.loadFromData(body))
        return 0;
    CollectConfig config;
    QList<CollectTask> tasks;
    config.parseUploadInfo(answer, &tasks);
    return 0;
}
