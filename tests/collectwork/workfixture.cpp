/*
 * Builds the world a test of the orchestrator runs in: fake host services, a scripted server for
 * the log API and the storage, empty resume state and one orchestrator that has not been given a
 * task. The two run helpers write an archive and its resume values first and hand over the task
 * last, so that the task finds its archive already recorded. The reading helpers then turn what
 * the log, the fake host and the server recorded into lists a test can compare.
 */
#include "workfixture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>

#include "hostservices.h"
#include "resumestate.h"
#include "utils/collectclock.h"

// The orchestrator is made last, so the addresses, the cleared resume state, the service root and
// the two default answers are in place when its constructor runs.
void WorkFixture::SetUp()
{
    qputenv("ZENTU_COLLECT_LOG_API", server.baseUrl().toUtf8());
    qputenv("ZENTU_COLLECT_UPLOAD_HOST", QByteArray::fromStdString(server.host()));
    qputenv("ZENTU_COLLECT_DOWNLOAD_HOST", QByteArray::fromStdString(server.host()));
    resetResumeStateForTests();
    HostServices::setRoot(host.root());
    server.script({"GET", "/1.0/check/isReportNew", ""},
                  {json(R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})")});
    server.script({"GET", "/1.0/report/fail", ""}, {json(R"({"data":{"code":1}})")});
    work = std::make_unique<ZentuCollectWork>();
}

// The orchestrator goes first, while the service root it may still call is set. The root, the
// resume state and the clock scale are shared by the whole process and would otherwise leak into
// the next test.
void WorkFixture::TearDown()
{
    work.reset();
    HostServices::setRoot(nullptr);
    resetResumeStateForTests();
    CollectClock::setScaleForTests(1.0);
}

CollectTask WorkFixture::task(const QString& taskId, const QString& logId, const QList<QString>& files, int size)
{
    CollectTask t;
    t.taskId = taskId;
    t.logId = logId;
    t.fileList = files;
    t.size = size;
    return t;
}

QString WorkFixture::makeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = home.file(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
    return path;
}

QStringList WorkFixture::linesOf(std::initializer_list<const char*> functions) const
{
    QStringList out;
    for (const CapturedLog& record : log.records()) {
        for (const char* function : functions) {
            // The break keeps a record from being listed twice when a function is named twice.
            if (record.function == function) {
                out << record.text;
                break;
            }
        }
    }
    return out;
}

QList<StatusRecord> WorkFixture::statusRecords() const
{
    QList<StatusRecord> out;
    const QList<FakeHost::ReportCall> calls = host.reportCalls();
    EXPECT_EQ(calls.size() % 3, 0) << "every record is begin, add, send";
    // Steps by whole triples: seven calls give records from 0 and 3, and the seventh is not read,
    // though the size check above has already failed the test.
    for (int i = 0; i + 2 < calls.size(); i += 3) {
        EXPECT_EQ(calls[i].op, "begin");
        EXPECT_EQ(calls[i + 1].op, "add");
        EXPECT_EQ(calls[i + 2].op, "send");
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(calls[i + k].eventId, "20016125");
        EXPECT_EQ(calls[i].productKey, L"pczentu");
        StatusRecord record;
        record.text = QString::fromStdString(calls[i + 1].text);
        const QJsonObject object = QJsonDocument::fromJson(record.text.toUtf8()).object();
        record.taskId = object.value(QStringLiteral("taskId")).toString();
        record.status = object.value(QStringLiteral("status")).toInt(-1);
        out << record;
    }
    return out;
}

std::vector<RecordedRequest> WorkFixture::requestsTo(const std::string& path) const
{
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.requests()) {
        if (r.path == path)
            out.push_back(r);
    }
    return out;
}

// The text is percent-encoded as the client sends it: {"a":1} becomes %7B%22a%22%3A1%7D.
std::string WorkFixture::feedbackTarget(const QString& json)
{
    return "/1.0/report/fail?data=" + QUrl::toPercentEncoding(json).toStdString();
}

ScriptedAnswer WorkFixture::json(const std::string& body, int status)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

QString WorkFixture::runStoredArchiveTask(const QString& taskId, const QString& logId,
                                          std::vector<ScriptedAnswer> reportAnswers)
{
    const QString archive = ZentuCollectWork::newArchivePath(taskId);
    QFile file(archive);
    if (file.open(QIODevice::WriteOnly))
        file.write("PK archive bytes");
    // Closed before the task starts, so the bytes are on disk when the upload reads them.
    file.close();
    const std::string name = QFileInfo(archive).fileName().toStdString();

    setResumeValue(QStringLiteral("TaskId"), taskId);
    setResumeValue(QStringLiteral("ZipPath"), archive);
    setResumeValue(QStringLiteral("uploadId"), QStringLiteral("upload-1"));
    setResumeValue(QStringLiteral("chunk"), QStringLiteral("2097152"));
    setResumeValue(QStringLiteral("zone"), QString::fromStdString(server.host()));

    server.script({"GET", "/1.0/check/getToken", ""},
                  {json(R"({"data":{"code":1,"token":{"token":"tok-1","expire":600}}})")});
    // The storage is asked for the archive by its bare file name, so the scripted path has no
    // folder.
    server.script({"GET", "/" + name, "fileinformation"}, {json(R"({"filestatus":"0"})")});
    server.script({"GET", "/1.0/report/report", ""}, std::move(reportAnswers));

    work->slotCollectTask({task(taskId, logId, {archive})});
    return archive;
}

// Unlike runStoredArchiveTask, this records no upload id, chunk or zone.
QString WorkFixture::runStalledUploadTask(const QString& taskId, const QString& logId)
{
    const QString archive = ZentuCollectWork::newArchivePath(taskId);
    QFile file(archive);
    if (file.open(QIODevice::WriteOnly))
        file.write("PK archive bytes");
    file.close();
    setResumeValue(QStringLiteral("TaskId"), taskId);
    setResumeValue(QStringLiteral("ZipPath"), archive);
    server.script({"GET", "/1.0/check/getToken", ""}, {json(R"({"data":{"code":0,"message":"no"}})")});
    work->slotCollectTask({task(taskId, logId, {archive})});
    return archive;
}
