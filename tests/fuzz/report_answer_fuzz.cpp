// Arbitrary bytes as the answers to the result report and to the failure
// feedback, handed to the orchestrator's own completion slots exactly as the
// HTTP facility hands them over (the response as the sender). The first byte
// picks the answer and whether a task is running.

#include "zentucollectwork.h"

#include "hx/hxhttp.h"
#include "hx/hxlog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication* application = new QCoreApplication(*argc, *argv);
    (void)application;
    static QTemporaryDir home(QDir::tempPath() + "/zentu-fuzz-report-XXXXXX");
    if (home.isValid()) {
        qputenv("ZENTU_HOME", QFile::encodeName(home.path()));
        qputenv("TMPDIR", QFile::encodeName(home.path()));
    }
    // A resent report goes to a port that refuses at once.
    qputenv("ZENTU_COLLECT_LOG_API", "http://127.0.0.1:1");
    HxInstallLogHandler([](const HxLogMessage&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool feedback = data[0] & 1;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    {
        ZentuCollectWork work;
        HxHttpResponse response(QStringLiteral("http://127.0.0.1:1/1.0/report/report?appId=1004&data=x"));
        response.setResult(200, body);
        if (feedback)
            QObject::connect(&response, &HxHttpResponse::finished, &work, &ZentuCollectWork::slotFeedbackResponse);
        else
            QObject::connect(&response, &HxHttpResponse::finished, &work, &ZentuCollectWork::slotReportResult);
        emit response.finished(true);
    }
    // Resends and their refusals are handled, nothing piles up.
    QCoreApplication::processEvents();
    return 0;
}
