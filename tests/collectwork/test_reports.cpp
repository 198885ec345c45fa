// The end of a task: the result report with its resends, the failure
// feedback and the status records of the data-report service.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include "hostservices.h"
#include "resumestate.h"
#include "upload/arkoupload.h"
#include "utils/collectclock.h"
#include "workfixture.h"

namespace {

class ReportTest : public WorkFixture {
protected:
    std::vector<RecordedRequest> reports() const { return requestsTo("/1.0/report/report"); }
    static ScriptedAnswer code(const char* c) { return json(std::string(R"({"data":{"code":)") + c + R"(,"message":"m"}})"); }
    // The decoded "data" text of a request.
    static QString dataOf(const RecordedRequest& r)
    {
        const std::string marker = "data=";
        const auto at = r.query.find(marker);
        if (at == std::string::npos)
            return QString();
        return QUrl::fromPercentEncoding(QByteArray::fromStdString(r.query.substr(at + marker.size())));
    }
    void expectReportsAndStatus(const std::vector<const char*>& codes, size_t requests, int status)
    {
        std::vector<ScriptedAnswer> answers;
        for (const char* c : codes)
            answers.push_back(code(c));
        runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), answers);
        ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));
        const auto sent = reports();
        ASSERT_EQ(sent.size(), requests);
        for (const RecordedRequest& r : sent)
            EXPECT_EQ(r.target, sent[0].target) << "every resend is the same report";
        const QList<StatusRecord> records = statusRecords();
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].status, status);
    }
    void expectTaskStaysAfterAnswer(const ScriptedAnswer& answer, const QStringList& reportLines)
    {
        runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), {answer});
        ASSERT_TRUE(waitUntil([&] { return !reports().empty(); }));
        waitUntil([] { return false; }, 300);
        EXPECT_TRUE(work->isTaskRunning());
        EXPECT_TRUE(statusRecords().isEmpty());
        EXPECT_EQ(reports().size(), 1u);
        EXPECT_EQ(linesOf({"ZentuCollectWork::slotReportResult"}), reportLines);
    }
    // Runs t1 from a stored archive to the report answered by `answers`,
    // with t2 queued behind it: t2 starts, t1's status record is `status`
    // (-1: none), and its archive and resume state stay or go.
    void expectNextTaskAfterReport(std::vector<ScriptedAnswer> answers, int status, bool kept)
    {
        const QString archive = runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), std::move(answers));
        work->slotCollectTask({task("t1", "7", {archive}), task("t2", "8", {makeFile("b.log")})});
        ASSERT_EQ(work->taskQueue().size(), 1);
        ASSERT_TRUE(waitUntil([&] { return work->currentTask().taskId == QStringLiteral("t2"); }));
        const QList<StatusRecord> records = statusRecords();
        ASSERT_EQ(records.size(), status < 0 ? 0 : 1);
        if (status >= 0) {
            EXPECT_EQ(records[0].status, status);
        }
        work->waitForRemovals();
        EXPECT_EQ(QFileInfo::exists(archive), kept);
        EXPECT_EQ(ResumeState::hasTaskFile(ZentuCollectWork::taskKey(QStringLiteral("t1"))), kept);
    }
    QString downloadUrl(const QString& archive) const
    {
        return QStringLiteral("http://") + QString::fromStdString(server.host()) + QLatin1Char('/') +
               QFileInfo(archive).fileName();
    }
};

} // namespace

TEST_F(ReportTest, AcceptedReportEndsWithStatusZero)
{
    const QString archive = runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), {code("1")});
    ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));

    const auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    const QString expected = QStringLiteral(R"({"uid":"12345","url":"%1","logId":"7","file":"%2"})")
                                 .arg(downloadUrl(archive), QFileInfo(archive).fileName());
    EXPECT_EQ(sent[0].query, "appId=1004&data=" + QUrl::toPercentEncoding(expected).toStdString());
    work->waitForRemovals();
    EXPECT_FALSE(QFileInfo::exists(archive)) << "the archive goes once the report is acknowledged";

    const QList<StatusRecord> records = statusRecords();
    ASSERT_EQ(records.size(), 1) << "one record, and no status 4 for the finished upload";
    EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"t1","status":0})"));
    EXPECT_EQ(linesOf({"ZentuCollectWork::slotArkoUploadFinished", "ZentuCollectWork::slotReportResult",
                       "ZentuCollectWork::reportData"}),
              (QStringList{QStringLiteral("upload finished, file: %1, url: %2").arg(archive, downloadUrl(archive)),
                           "slotReportResult code=[1], message=[m]", "reportData taskId=[t1], status=[0]"}));
}

TEST_F(ReportTest, FullUserIdGoesIntoTheReport)
{
    host.setUserId(0x1234567890ull);
    runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), {code("1")});
    ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));
    ASSERT_EQ(reports().size(), 1u);
    const QJsonObject report = QJsonDocument::fromJson(dataOf(reports()[0]).toUtf8()).object();
    EXPECT_EQ(report.value(QStringLiteral("uid")).toString(), QStringLiteral("78187493520"));
}

TEST_F(ReportTest, RefusedTwiceThenAcceptedSendsThreeIdenticalReports)
{
    expectReportsAndStatus({"0", "0", "1"}, 3, 0);
}

TEST_F(ReportTest, RefusedFourTimesSendsFourReportsAndGivesUp)
{
    expectReportsAndStatus({"0", "0", "0", "0"}, 4, 5);
}

TEST_F(ReportTest, EveryReportGetsItsThreeResends)
{
    // The first report is refused once, then its resend fails: the task ends
    // with one resend spent. The next task's report still gets three.
    runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), {code("0"), json("oops", 500), code("0")});
    ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_TRUE(statusRecords().isEmpty());

    server.clear();
    runStoredArchiveTask(QStringLiteral("t2"), QStringLiteral("8"), {code("0")});
    ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));
    const auto sent = reports();
    ASSERT_EQ(sent.size(), 4u);
    for (const RecordedRequest& r : sent)
        EXPECT_EQ(r.target, sent[0].target);
    EXPECT_EQ(QJsonDocument::fromJson(dataOf(sent[0]).toUtf8()).object().value(QStringLiteral("logId")).toString(),
              QStringLiteral("8"));
    const QList<StatusRecord> records = statusRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"t2","status":5})"));
}

TEST_F(ReportTest, FailedReportRequestEndsTheTaskWithoutARecord)
{
    runStoredArchiveTask(QStringLiteral("t1"), QStringLiteral("7"), {json("oops", 500)});
    ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_TRUE(statusRecords().isEmpty());
}

// Each of the four ways a report ends starts the task queued behind; only an
// acknowledged report takes the archive and the resume state with it, so a
// later listing of a task whose report failed only reports again.
TEST_F(ReportTest, NextTaskStartsAfterAnAcknowledgedReport)
{
    expectNextTaskAfterReport({code("1")}, 0, false);
}

TEST_F(ReportTest, NextTaskStartsAfterAFailedReportRequest)
{
    expectNextTaskAfterReport({json("oops", 500)}, -1, true);
}

// Refused four times: four identical reports, one status-5 record, the task
// ends for good with its archive and resume state, the next one starts, and
// a later listing of the refused task runs nothing of it again.
TEST_F(ReportTest, NextTaskStartsAfterAReportRefusedFourTimes)
{
    CollectClock::setScaleForTests(60 * 1000); // a second look would come within ms
    expectNextTaskAfterReport({code("0")}, 5, false);
    EXPECT_EQ(reports().size(), 4u);
    EXPECT_FALSE(work->isRelistPending());
    const auto storageRequests = [&] {
        size_t n = 0;
        for (const RecordedRequest& r : server.requests())
            n += r.path.find("/t1_") == 0 ? 1 : 0;
        return n;
    };
    const size_t uploaded = storageRequests();
    EXPECT_GT(uploaded, 0u);

    log.clear();
    work->slotCollectTask({task("t1", "7", {makeFile("a.log")}), task("t2", "8", {makeFile("b.log")})});
    QCoreApplication::processEvents();
    EXPECT_TRUE(work->taskQueue().isEmpty());
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t2"));
    EXPECT_TRUE(log.contains(QStringLiteral("add task, taskId=[t1], logId=[7] was refused, not run again")));
    EXPECT_EQ(reports().size(), 4u);
    EXPECT_EQ(storageRequests(), uploaded);
    ASSERT_EQ(statusRecords().size(), 1);
}

TEST_F(ReportTest, NextTaskStartsAfterAFinishForAnotherArchive)
{
    const QString archive = runStalledUploadTask(QStringLiteral("t1"), QStringLiteral("7"));
    work->slotCollectTask({task("t1", "7", {archive}), task("t2", "8", {makeFile("b.log")})});
    ASSERT_EQ(work->taskQueue().size(), 1);
    emit work->findChild<ArkoUpload*>()->signalArkoUploadFinished(QStringLiteral("/elsewhere/x.7z"),
                                                                   QStringLiteral("http://h/x.7z"));
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t2"));
    work->waitForRemovals();
    EXPECT_TRUE(QFileInfo::exists(archive));
}

TEST_F(ReportTest, UnreadableAnswerLeavesTheTaskRunning)
{
    expectTaskStaysAfterAnswer(json("not json"), {});
}

TEST_F(ReportTest, UnknownCodeLeavesTheTaskRunning)
{
    expectTaskStaysAfterAnswer(code("2"), {"slotReportResult code=[2], message=[m]"});
}

TEST_F(ReportTest, ReportTextStaysValidJsonWithQuotesAndBackslashes)
{
    const QString logId = QStringLiteral("7\"},\"x\":\"\\");
    runStoredArchiveTask(QStringLiteral("t1"), logId, {code("1")});
    ASSERT_TRUE(waitUntil([&] { return !work->isTaskRunning(); }));
    ASSERT_EQ(reports().size(), 1u);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(dataOf(reports()[0]).toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << dataOf(reports()[0]).toStdString();
    EXPECT_EQ(doc.object().value(QStringLiteral("logId")).toString(), logId);
    EXPECT_EQ(doc.object().size(), 4);
}

TEST_F(ReportTest, FinishedSignalForAnotherArchiveEndsTheTask)
{
    const QString archive = runStalledUploadTask(QStringLiteral("t1"), QStringLiteral("7"));
    ASSERT_TRUE(work->isTaskRunning());
    QPointer<ArkoUpload> upload = work->findChild<ArkoUpload*>();
    ASSERT_FALSE(upload.isNull());
    log.clear();

    emit upload->signalArkoUploadFinished(QStringLiteral("/elsewhere/x.7z"), QStringLiteral("http://h/x.7z"));

    EXPECT_FALSE(upload.isNull()) << "the sender lives on until its emission is over";
    EXPECT_FALSE(work->isTaskRunning());
    EXPECT_EQ(linesOf({"ZentuCollectWork::slotArkoUploadFinished"}),
              QStringList{QStringLiteral("zip path is wrong, file: /elsewhere/x.7z,m_collectTask.zipPath: ") + archive});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(upload.isNull());
    EXPECT_TRUE(reports().empty());
}

TEST_F(ReportTest, EndingATaskWhoseUploadStillWorksRecordsStatusFour)
{
    runStalledUploadTask(QStringLiteral("t1"), QStringLiteral("7"));
    ArkoUpload* upload = work->findChild<ArkoUpload*>();
    ASSERT_NE(upload, nullptr);
    ASSERT_TRUE(upload->isWorking());
    work.reset(); // the stop ends the task
    const QList<StatusRecord> records = statusRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"t1","status":4})"));
    EXPECT_TRUE(log.contains(QStringLiteral("reportData taskId=[t1], status=[4]")));
}

TEST_F(ReportTest, FeedbackTable)
{
    struct Case {
        int status;
        QString logId;
        QString reason;
        std::string sentJson; // empty: nothing is sent
    } cases[] = {
        {1, "123", QString::fromUtf8("文件或目录不存在"), R"({"reason":"文件或目录不存在","logId":123})"},
        {2, "123", QString::fromUtf8("压缩失败"), R"({"reason":"压缩失败","logId":123})"},
        {3, "18446744073709551615", QString::fromUtf8("超过设置文件最大值"),
         R"({"reason":"超过设置文件最大值","logId":18446744073709551615})"},
        {2, "abc", QString::fromUtf8("压缩失败"), R"({"reason":"压缩失败","logId":0})"},
        {0, "123", QString(), ""},
        {4, "123", QString(), ""},
        {5, "123", QString(), ""},
        {-1, "123", QString(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        log.clear();
        server.clear();
        ZentuCollectWorkTestAccess::taskErrorFeedback(*work, c.logId, c.status);
        EXPECT_EQ(linesOf({"ZentuCollectWork::_taskErrorFeedback"}),
                  QStringList{QStringLiteral("feedback: logId=%1, status=%2, reason=%3").arg(c.logId).arg(c.status).arg(c.reason)});
        if (c.sentJson.empty()) {
            waitUntil([] { return false; }, 100);
            EXPECT_EQ(server.requestCount(), 0u);
            continue;
        }
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_EQ(server.requests()[0].target, feedbackTarget(QString::fromStdString(c.sentJson)));
        ASSERT_TRUE(waitUntil([&] { return !linesOf({"ZentuCollectWork::slotFeedbackResponse"}).isEmpty(); }));
        EXPECT_EQ(linesOf({"ZentuCollectWork::slotFeedbackResponse"}),
                  QStringList{R"(slotFeedbackResponse json: {"data":{"code":1}})"});
    }
}

TEST_F(ReportTest, FailedFeedbackIsLogged)
{
    ScriptedServer other;
    qputenv("ZENTU_COLLECT_LOG_API", other.baseUrl().toUtf8());
    other.script({"GET", "/1.0/report/fail", ""}, {json("down", 500)});
    ZentuCollectWorkTestAccess::taskErrorFeedback(*work, QStringLiteral("1"), 1);
    ASSERT_TRUE(waitUntil([&] { return !linesOf({"ZentuCollectWork::slotFeedbackResponse"}).isEmpty(); }));
    EXPECT_EQ(linesOf({"ZentuCollectWork::slotFeedbackResponse"}),
              QStringList{"slotFeedbackResponse fail, bSuccessed=[0]"});
}

// A feedback is sent once whatever its answer; only one that got no answer
// is followed by a second look at the task list. A refused one is final: a
// later listing of its task runs nothing again.
TEST_F(ReportTest, AnsweredFeedbackIsNeverSentAgain)
{
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        bool relisted;
        bool refused;
    } cases[] = {
        {"accepted", json(R"({"data":{"code":1}})"), false, false},
        {"refused", json(R"({"data":{"code":0,"message":"no"}})"), false, true},
        {"refused behind an error status", json(R"({"data":{"code":0}})", 500), false, true},
        {"unreadable answer", json("not json"), false, true},
        {"error page", json("<html>down</html>", 500), true, false},
    };
    CollectClock::setScaleForTests(60 * 1000); // a second look would come within ms
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work = std::make_unique<ZentuCollectWork>();
        ScriptedServer other;
        qputenv("ZENTU_COLLECT_LOG_API", other.baseUrl().toUtf8());
        other.script({"GET", "/1.0/report/fail", ""}, {c.answer});
        other.script({"GET", "/1.0/check/isReportNew", ""},
                     {json(R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})")});
        const auto requests = [&](const std::string& path) {
            size_t n = 0;
            for (const RecordedRequest& r : other.requests())
                n += r.path == path ? 1 : 0;
            return n;
        };
        log.clear();
        work->slotCollectTask({task("t1", "123")}); // no files: status 1 and its feedback
        ASSERT_TRUE(waitUntil([&] { return !linesOf({"ZentuCollectWork::slotFeedbackResponse"}).isEmpty(); }));
        EXPECT_EQ(work->isRelistPending(), c.relisted);
        if (c.relisted)
            ASSERT_TRUE(waitUntil([&] { return requests("/1.0/check/isReportNew") == 1; }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(requests("/1.0/report/fail"), 1u);
        EXPECT_EQ(requests("/1.0/check/isReportNew"), c.relisted ? 1u : 0u);
        if (c.refused) {
            work->slotCollectTask({task("t1", "123")});
            EXPECT_TRUE(log.contains(QStringLiteral("add task, taskId=[t1], logId=[123] was refused, not run again")));
            EXPECT_FALSE(work->isTaskRunning());
            QCoreApplication::processEvents();
            EXPECT_EQ(requests("/1.0/report/fail"), 1u);
        }
        EXPECT_EQ(statusRecords().size(), 1);
        host.clearReportCalls();
        work.reset();
    }
    qputenv("ZENTU_COLLECT_LOG_API", server.baseUrl().toUtf8());
    work = std::make_unique<ZentuCollectWork>();
}

TEST_F(ReportTest, FeedbackCompletionWithoutResponseIsLogged)
{
    work->slotFeedbackResponse(true); // not called by a response
    EXPECT_EQ(linesOf({"ZentuCollectWork::slotFeedbackResponse"}), QStringList{"slotFeedbackResponse response is null"});
}

TEST_F(ReportTest, StatusRecordsForEveryStatus)
{
    for (int status = 0; status <= 5; ++status) {
        SCOPED_TRACE(status);
        host.clearReportCalls();
        log.clear();
        ZentuCollectWorkTestAccess::reportData(*work, QStringLiteral("task-%1").arg(status), status);
        const QList<StatusRecord> records = statusRecords();
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].text,
                  QStringLiteral(R"({"reportType":0,"taskId":"task-%1","status":%1})").arg(status));
        EXPECT_EQ(log.texts(), QStringList{QStringLiteral("reportData taskId=[task-%1], status=[%1]").arg(status)});
    }
    EXPECT_EQ(host.liveReferences(), 0) << "the service is released after each record";
}

TEST_F(ReportTest, StatusRecordWithoutTheService)
{
    host.setServiceAbsent("com.zentu.mainframeservice", true);
    work->slotCollectTask({task("t1", "1")});
    EXPECT_TRUE(host.reportCalls().isEmpty());
    const QList<CapturedLog> records = log.records();
    int failure = -1;
    int line = -1;
    for (int i = 0; i < records.size(); ++i) {
        if (records[i].text == QLatin1String("reportByPCSdkEx get IZentuDataReportPtr fail!")) {
            failure = i;
            EXPECT_EQ(records[i].source, "datareport/collectreporthelper");
            EXPECT_EQ(records[i].function, "CollectReportHelper::reportByPCSdkEx");
            EXPECT_EQ(records[i].level, 1);
        }
        if (records[i].text == QLatin1String("reportData taskId=[t1], status=[1]")) {
            line = i;
            EXPECT_EQ(records[i].source, "zentucollectwork");
        }
    }
    ASSERT_GE(failure, 0);
    EXPECT_EQ(line, failure + 1);
    // The task goes on as if the record had been sent: the feedback follows.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(requestsTo("/1.0/report/fail").size(), 1u);
}
