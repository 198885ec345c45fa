// Arbitrary bytes as the resume files under the host's business folder (the
// older shared "collect/collect.ini" and a task's own file), read through
// the resume state exactly as a start reads them: every key, the adoption
// of the shared file's task and the list of archives the files name.

#include "resumestate.h"

#include "hx/hxlog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

const char* const kKeys[] = {"TaskId", "ZipPath", "ZipSize", "ZipMtime", "ZipSha256", "uploadId", "chunk", "zone"};

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication* application = new QCoreApplication(*argc, *argv);
    (void)application;
    static QTemporaryDir home(QDir::tempPath() + "/zentu-fuzz-resume-XXXXXX");
    if (home.isValid())
        qputenv("ZENTU_HOME", QFile::encodeName(home.path()));
    HxInstallLogHandler([](const HxLogMessage&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first half goes to the shared file, the rest to the task's own.
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype half = bytes.size() / 2;
    const QString task = QStringLiteral("t1");
    resetResumeStateForTests();
    if (!writeFile(ResumeState::sharedFilePath(), bytes.left(half)) ||
        !writeFile(ResumeState::taskFilePath(task), bytes.mid(half)))
        return 0;
    resetResumeStateForTests();
    for (const char* key : kKeys)
        resumeValue(QString::fromLatin1(key));
    ResumeState::zipPaths();
    const ResumeState own(task);
    for (const char* key : kKeys)
        own.value(QString::fromLatin1(key));
    ResumeState(task).remove();
    ResumeState::adoptShared(task, resumeValue(QStringLiteral("TaskId")));
    ResumeState::adoptShared(task, QStringLiteral("t1"));
    ResumeState(task).remove();
    return 0;
}
