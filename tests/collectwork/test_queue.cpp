// The task queue: intake of task lists, duplicates, dropped and refused heads,
// the start of a task and the outcomes of packaging.

#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QFileInfo>
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hx/appdatapath.h"
#include "hx/hxlog.h"
#include "hostservices.h"
#include "platform/platform.h"
#include "resumestate.h"
#include "upload/arkoupload.h"
#include "utils/fileutil.h"
#include "workfixture.h"
#include "zentuzipthread.h"

namespace {

const std::initializer_list<const char*> kQueueFunctions = {
    "ZentuCollectWork::_addTask", "ZentuCollectWork::_dropUnlistedTasks", "ZentuCollectWork::_startNextTask",
    "ZentuCollectWork::checkUploadSingleton"};

QStringList taskIds(const QList<CollectTask>& tasks)
{
    QStringList ids;
    for (const CollectTask& t : tasks)
        ids << t.taskId;
    return ids;
}

class QueueTest : public WorkFixture {};

struct QueueCase {
    const char* name;
    QStringList lockedByOthers;          // taskIds whose lock another holder has
    QList<QList<CollectTask>> deliveries; // task lists, in order
    QStringList lines;                   // lines of the queue's functions
    QString running;                     // taskId of the running task
    QStringList queued;                  // taskIds left in the queue
};

} // namespace

TEST_F(QueueTest, DeliveriesTable)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    const QList<QueueCase> cases = {
        {"one task starts at once",
         {},
         {{task("t1", "1", {f})}},
         {"Info:add task, taskId=t1,logId=1", "Info:start new task, taskId=t1,logId=1", "oldTaskId=, oldZipPath="},
         "t1",
         {}},
        {"same logId twice in one answer",
         {},
         {{task("t1", "1", {f})}, {task("t1", "1", {f}), task("t2", "2", {f}), task("t3", "2", {f})}},
         {"Info:add task, taskId=t1,logId=1", "Info:start new task, taskId=t1,logId=1", "oldTaskId=, oldZipPath=",
          "Info: add task, taskId=t1 existed.", "Info:add task, taskId=t2,logId=2", "Info:Failed to _startNextTask, task is running, taskId=t1,logId=1",
          "Info: add task, taskId=t3 existed."},
         "t1",
         {"t2"}},
        {"the running task listed again is not queued a second time",
         {},
         {{task("t1", "1", {f})}, {task("t1", "1", {f})}},
         {"Info:add task, taskId=t1,logId=1", "Info:start new task, taskId=t1,logId=1", "oldTaskId=, oldZipPath=",
          "Info: add task, taskId=t1 existed."},
         "t1",
         {}},
        {"empty ids are dropped without a word",
         {},
         {{task("", "5", {f}), task("t6", "", {f}), task("t1", "1", {f})}},
         {"Info:add task, taskId=,logId=5", "Info:Failed to _startNextTask, m_collectTaskList.isEmpty",
          "Info:add task, taskId=t6,logId=", "Info:Failed to _startNextTask, m_collectTaskList.isEmpty",
          "Info:add task, taskId=t1,logId=1", "Info:start new task, taskId=t1,logId=1", "oldTaskId=, oldZipPath="},
         "t1",
         {}},
        {"a refused head stays and blocks later lists while it is listed",
         {"t1"},
         {{task("t1", "1", {f})}, {task("t1", "1", {f}), task("t2", "2", {f})}},
         {"Info:add task, taskId=t1,logId=1", "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1",
          "Info: add task, taskId=t1 existed.", "Info:add task, taskId=t2,logId=2",
          "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1"},
         "",
         {"t1", "t2"}},
        {"a refused head still listed alone is tried again",
         {"t1"},
         {{task("t1", "1", {f})}, {task("t1", "1", {f})}},
         {"Info:add task, taskId=t1,logId=1", "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1",
          "Info: add task, taskId=t1 existed.", "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1"},
         "",
         {"t1"}},
        // The other holder reported t1 (the server no longer lists it) and
        // then t2: neither is run a second time here.
        {"refused head and the task behind it are dropped once no longer listed",
         {"t1", "t2"},
         {{task("t1", "1", {f}), task("t2", "2", {f})}, {}},
         {"Info:add task, taskId=t1,logId=1", "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1",
          "Info:add task, taskId=t2,logId=2", "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1",
          "Info:drop task, taskId=t1,logId=1, no longer listed", "Info:drop task, taskId=t2,logId=2, no longer listed"},
         "",
         {}},
        {"a dropped refused head lets the next listed task start",
         {"t1"},
         {{task("t1", "1", {f})}, {task("t3", "3", {f})}},
         {"Info:add task, taskId=t1,logId=1", "taskId=[t1] is uploading in this computer!",
          "Info:Failed to _startNextTask, checkUploadSingleton is true, taskId=t1,logId=1",
          "Info:drop task, taskId=t1,logId=1, no longer listed", "Info:add task, taskId=t3,logId=3",
          "Info:start new task, taskId=t3,logId=3", "oldTaskId=, oldZipPath="},
         "t3",
         {}},
    };

    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.name);
        work = std::make_unique<ZentuCollectWork>();
        std::vector<int> held;
        for (const QString& id : c.lockedByOthers)
            held.push_back(platform::acquireNamedLock(ZentuCollectWork::uploadLockName(id).toStdString()));
        log.clear();

        for (const QList<CollectTask>& list : c.deliveries)
            work->slotCollectTask(list);

        EXPECT_EQ(linesOf(kQueueFunctions), c.lines);
        EXPECT_EQ(work->currentTask().taskId, c.running);
        EXPECT_EQ(work->isTaskRunning(), !c.running.isEmpty());
        EXPECT_EQ(taskIds(work->taskQueue()), c.queued);

        work.reset();
        for (int h : held)
            platform::releaseNamedLock(h);
    }
}

TEST_F(QueueTest, EmptyIdsAtTheHeadAreDroppedAndTheNextStarts)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    // Archives of three tasks: nobody's, one another instance holds, one a
    // resume state names; and a file the component never names.
    const QString folder = ZentuCollectWork::collectTempDir();
    const QString mid = QString::fromStdString(HxUtility::minfo::getMid());
    const auto archive = [&](const QString& key) {
        const QString path = FileUtil::JoinPath(folder, key + "_20260101120000_" + mid + ".7z");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return path;
    };
    const QString nobodys = archive("tx");
    const QString held = archive("th");
    const QString named = archive("tn");
    const QString foreign = FileUtil::JoinPath(folder, QStringLiteral("old.7z"));
    ASSERT_TRUE(QFile(foreign).open(QIODevice::WriteOnly));
    ResumeState(ZentuCollectWork::taskKey("tn"))
        .setValues({{QStringLiteral("TaskId"), QStringLiteral("tn")}, {QStringLiteral("ZipPath"), named}});
    const int other = platform::acquireNamedLock(ZentuCollectWork::uploadLockName("th").toStdString());
    ASSERT_GE(other, 0);

    work->slotCollectTask({task("t0", "10", {f})});
    work->slotCollectTask({task("", "11", {f}), task("t2", "", {f}), task("t3", "13", {f})});
    ASSERT_EQ(taskIds(work->taskQueue()), (QStringList{"", "t2", "t3"}));
    log.clear();

    // The running task fails its packaging; the queue moves on.
    work->slotZipResult(QStringLiteral("/nowhere.7z"), 1);

    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t3"));
    EXPECT_TRUE(work->taskQueue().isEmpty());
    EXPECT_EQ(linesOf({"ZentuCollectWork::_startNextTask"}),
              (QStringList{"Info:start new task, taskId=t3,logId=13", "oldTaskId=, oldZipPath="}));
    work->waitForRemovals();
    EXPECT_FALSE(QFileInfo::exists(nobodys)) << "what no instance holds goes";
    EXPECT_TRUE(QFileInfo::exists(held)) << "another instance may be uploading it";
    EXPECT_TRUE(QFileInfo::exists(named)) << "a resume state names it";
    EXPECT_TRUE(QFileInfo::exists(foreign)) << "not an archive the component names";
    platform::releaseNamedLock(other);
}

TEST_F(QueueTest, RefusedHeadStartsOnceTheOtherHolderEnds)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    const int other = platform::acquireNamedLock(ZentuCollectWork::uploadLockName("t1").toStdString());
    ASSERT_GE(other, 0);
    work->slotCollectTask({task("t1", "1", {f})});
    EXPECT_FALSE(work->isTaskRunning());
    platform::releaseNamedLock(other);

    work->slotCollectTask({task("t1", "1", {f}), task("t2", "2", {f})});
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t1"));
    EXPECT_EQ(taskIds(work->taskQueue()), QStringList{"t2"});
}

TEST_F(QueueTest, EmptyFileListFailsWithStatusOneAndFeedback)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    work->slotCollectTask({task("t1", "123"), task("t2", "2", {f})});

    EXPECT_EQ(linesOf({"ZentuCollectWork::_startNextTask", "ZentuCollectWork::reportData",
                       "ZentuCollectWork::_taskErrorFeedback"}),
              (QStringList{"Info:start new task, taskId=t1,logId=123",
                           "Warning:slotCollectTask taskId=t1, file list is empty!!!!",
                           "reportData taskId=[t1], status=[1]",
                           QString::fromUtf8("feedback: logId=123, status=1, reason=文件或目录不存在"),
                           "Info:Failed to _startNextTask, m_collectTaskList.isEmpty",
                           "Info:start new task, taskId=t2,logId=2", "oldTaskId=, oldZipPath="}));
    const QList<StatusRecord> records = statusRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"t1","status":1})"));
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t2"));

    ASSERT_TRUE(server.waitForRequests(1));
    const auto feedback = requestsTo("/1.0/report/fail");
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_EQ(feedback[0].target,
              "/1.0/report/fail?data=%7B%22reason%22%3A%22%E6%96%87%E4%BB%B6%E6%88%96%E7%9B%AE%E5%BD%95%E4%B8%8D%E5%AD"
              "%98%E5%9C%A8%22%2C%22logId%22%3A123%7D");
}

TEST_F(QueueTest, RunOfFailingTasksEndsOneAfterTheOtherWithoutDeepeningTheStack)
{
    // Tasks that select nothing, queued behind a running task, fail in turn
    // once it ends. A nested start per failed task would overflow the stack
    // with a long enough answer; here the stack depth at each start shows it.
    constexpr int kTasks = 300;
    const QString f = makeFile(QStringLiteral("a.log"));
    work->slotCollectTask({task("t0", "0", {f})});
    QList<CollectTask> tasks;
    for (int i = 1; i <= kTasks; ++i)
        tasks << task(QStringLiteral("t%1").arg(i), QString::number(i));
    work->slotCollectTask(tasks);
    ASSERT_EQ(work->taskQueue().size(), kTasks);
    host.clearReportCalls();
    log.clear();

    struct Depths {
        std::mutex mutex;
        std::vector<std::uintptr_t> at;
    };
    auto depths = std::make_shared<Depths>();
    auto previous = std::make_shared<HxLogHandler>();
    *previous = HxInstallLogHandler([depths, previous](const HxLogMessage& m) {
        if (m.function == "ZentuCollectWork::_startNextTask" &&
            m.text.rfind(u"Info:start new task", 0) == 0) {
            std::lock_guard<std::mutex> lock(depths->mutex);
            depths->at.push_back(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
        }
        if (*previous)
            (*previous)(m);
    });
    work->slotZipResult(QStringLiteral("/nowhere.7z"), 1);
    HxInstallLogHandler(*previous);

    EXPECT_FALSE(work->isTaskRunning());
    EXPECT_TRUE(work->taskQueue().isEmpty());
    EXPECT_EQ(statusRecords().size(), kTasks + 1);
    const QStringList lines = linesOf({"ZentuCollectWork::_startNextTask"});
    ASSERT_EQ(lines.size(), 2 * kTasks + 1);
    for (int i = 1; i <= kTasks; ++i) {
        EXPECT_EQ(lines[2 * i - 2], QStringLiteral("Info:start new task, taskId=t%1,logId=%1").arg(i));
        EXPECT_EQ(lines[2 * i - 1], QStringLiteral("Warning:slotCollectTask taskId=t%1, file list is empty!!!!").arg(i));
    }
    EXPECT_EQ(lines.last(), QStringLiteral("Info:Failed to _startNextTask, m_collectTaskList.isEmpty"));

    std::lock_guard<std::mutex> lock(depths->mutex);
    ASSERT_EQ(depths->at.size(), static_cast<size_t>(kTasks));
    const auto [low, high] = std::minmax_element(depths->at.begin(), depths->at.end());
    EXPECT_LT(*high - *low, 16u * 1024u) << "the stack grew with every failed task";
    ASSERT_TRUE(server.waitForRequests(kTasks + 1));
}

// The resume file of earlier versions, shared by all tasks: a task it names
// takes its state over into a file of its own and resumes from it.
TEST_F(QueueTest, SharedResumeFileOfTheSameTaskIsResumedWithoutPacking)
{
    const QString archive = ZentuCollectWork::newArchivePath(QStringLiteral("t1"));
    ASSERT_TRUE(QFile(archive).open(QIODevice::WriteOnly));
    setResumeValue(QStringLiteral("TaskId"), QStringLiteral("t1"));
    setResumeValue(QStringLiteral("ZipPath"), archive);
    setResumeValue(QStringLiteral("uploadId"), QStringLiteral("U7"));

    work->slotCollectTask({task("t1", "1", {makeFile(QStringLiteral("a.log"))})});

    EXPECT_EQ(linesOf({"ZentuCollectWork::_startNextTask", "ZentuCollectWork::slotZipResult"}),
              (QStringList{"Info:start new task, taskId=t1,logId=1",
                           "resume state of taskId=[t1] taken from " + ResumeState::sharedFilePath(),
                           QStringLiteral("oldTaskId=t1, oldZipPath=") + archive,
                           QStringLiteral("zipPath: ") + archive + QStringLiteral(", result: 0")}));
    EXPECT_EQ(work->currentTask().zipPath, archive);
    auto* zip = work->findChild<ZentuZipThread*>();
    ASSERT_NE(zip, nullptr);
    EXPECT_FALSE(zip->isRunning());
    const QList<ArkoUpload*> uploads = work->findChildren<ArkoUpload*>();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("start upload, file: ") + archive + QStringLiteral(", bResume: true")));
    EXPECT_EQ(QDir(ZentuCollectWork::collectTempDir()).entryList(QDir::Files), QStringList{QFileInfo(archive).fileName()});
    // The state is the task's own now; the shared file names no task.
    const QSettings own(ResumeState::taskFilePath(QStringLiteral("t1")), QSettings::IniFormat);
    EXPECT_EQ(own.value(QStringLiteral("ZipPath")).toString(), archive);
    EXPECT_EQ(own.value(QStringLiteral("uploadId")).toString(), QStringLiteral("U7"));
    const QSettings shared(ResumeState::sharedFilePath(), QSettings::IniFormat);
    EXPECT_FALSE(shared.contains(QStringLiteral("TaskId")));
    EXPECT_FALSE(shared.contains(QStringLiteral("ZipPath")));
}

TEST_F(QueueTest, StoredArchiveOfAnotherTaskOrMissingArchiveIsPackedAnew)
{
    const QString archive = ZentuCollectWork::newArchivePath(QStringLiteral("t9"));
    ASSERT_TRUE(QFile(archive).open(QIODevice::WriteOnly));
    struct Case {
        const char* name;
        QString storedTaskId;
        QString storedZipPath;
    } cases[] = {
        {"another task's archive", "t9", archive},
        {"this task, archive gone", "t1", archive + ".gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work = std::make_unique<ZentuCollectWork>();
        setResumeValue(QStringLiteral("TaskId"), c.storedTaskId);
        setResumeValue(QStringLiteral("ZipPath"), c.storedZipPath);
        log.clear();
        work->slotCollectTask({task("t1", "1", {makeFile(QStringLiteral("a.log"))})});
        EXPECT_TRUE(linesOf({"ZentuCollectWork::slotZipResult"}).isEmpty());
        EXPECT_TRUE(work->findChildren<ArkoUpload*>().isEmpty());
        EXPECT_TRUE(work->isTaskRunning());
    }
}

TEST_F(QueueTest, PackagingResultsTable)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    struct Case {
        int result;
        int status;
        const char* reason;
    } cases[] = {
        {-2, 3, "超过设置文件最大值"}, {-1, 2, "压缩失败"}, {1, 2, "压缩失败"},
        {2, 2, "压缩失败"},           {3, 2, "压缩失败"}, {7, 2, "压缩失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        work = std::make_unique<ZentuCollectWork>();
        host.clearReportCalls();
        server.clear();
        work->slotCollectTask({task("t1", "77", {f})});
        log.clear();

        work->slotZipResult(QStringLiteral("/tmp/x.7z"), c.result);

        const QString reason = QString::fromUtf8(c.reason);
        EXPECT_EQ(linesOf({"ZentuCollectWork::slotZipResult", "ZentuCollectWork::reportData",
                           "ZentuCollectWork::_taskErrorFeedback"}),
                  (QStringList{QStringLiteral("zipPath: /tmp/x.7z, result: %1").arg(c.result),
                               QStringLiteral("reportData taskId=[t1], status=[%1]").arg(c.status),
                               QStringLiteral("feedback: logId=77, status=%1, reason=%2").arg(c.status).arg(reason)}));
        const QList<StatusRecord> records = statusRecords();
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"t1","status":%1})").arg(c.status));
        EXPECT_FALSE(work->isTaskRunning());
        ASSERT_TRUE(server.waitForRequests(1));
        ASSERT_EQ(requestsTo("/1.0/report/fail").size(), 1u);
        EXPECT_EQ(requestsTo("/1.0/report/fail")[0].target,
                  feedbackTarget(QStringLiteral(R"({"reason":"%1","logId":77})").arg(reason)));
    }
}

TEST_F(QueueTest, ResultWithoutRunningTaskOrWithoutArchive)
{
    work->slotZipResult(QStringLiteral("/tmp/x.7z"), 0);
    EXPECT_EQ(linesOf({"ZentuCollectWork::slotZipResult"}),
              (QStringList{"zipPath: /tmp/x.7z, result: 0", "isTaskRunning: false"}));

    const QString f = makeFile(QStringLiteral("a.log"));
    work->slotCollectTask({task("t1", "1", {f}), task("t2", "2", {f})});
    log.clear();
    const QString missing = home.file(QStringLiteral("missing.7z"));
    work->slotZipResult(missing, 0);
    EXPECT_EQ(linesOf({"ZentuCollectWork::slotZipResult", "ZentuCollectWork::reportData",
                       "ZentuCollectWork::_taskErrorFeedback"}),
              (QStringList{"zipPath: " + missing + ", result: 0", "zipPath=[" + missing + "] is missing!",
                           "reportData taskId=[t1], status=[2]",
                           QString::fromUtf8("feedback: logId=1, status=2, reason=压缩失败")}));
    EXPECT_TRUE(work->findChildren<ArkoUpload*>().isEmpty());
    ASSERT_EQ(statusRecords().size(), 1);
    EXPECT_EQ(statusRecords()[0].status, 2);
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t2")) << "the queue goes on";
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(requestsTo("/1.0/report/fail").size(), 1u);
}

TEST_F(QueueTest, ReadyArchiveIsRecordedAndHandedToOneUpload)
{
    work->slotCollectTask({task("t1", "1", {makeFile(QStringLiteral("a.log"))})});
    const QString archive = makeFile(QStringLiteral("t1.7z"));
    work->slotZipResult(archive, 0);
    const ResumeState state(ZentuCollectWork::taskKey(QStringLiteral("t1")));
    EXPECT_EQ(state.value(QStringLiteral("TaskId")), QStringLiteral("t1"));
    EXPECT_EQ(state.value(QStringLiteral("ZipPath")), archive);
    EXPECT_EQ(work->currentTask().zipPath, archive);
    EXPECT_EQ(work->findChildren<ArkoUpload*>().size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("start upload, file: ") + archive + QStringLiteral(", bResume: false")));

    // A second result replaces the upload; the first goes once control is
    // back in the event loop.
    QPointer<ArkoUpload> first = work->findChild<ArkoUpload*>();
    work->slotZipResult(archive, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(work->findChildren<ArkoUpload*>().size(), 1);
}

TEST_F(QueueTest, ResultQueuedByAFinishedJobIsDroppedWhenTheTaskEnds)
{
    work->slotCollectTask({task("t1", "1", {makeFile(QStringLiteral("a.log"))})});
    auto* zipThread = work->findChild<ZentuZipThread*>();
    ASSERT_NE(zipThread, nullptr);
    // The job ends on its own thread; its result waits in the main thread's
    // queue because no event is processed here.
    ASSERT_TRUE(zipThread->wait(10000));
    work->resetTask();
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(linesOf({"ZentuCollectWork::slotZipResult"}).isEmpty());
    EXPECT_TRUE(work->findChildren<ArkoUpload*>().isEmpty());
    EXPECT_FALSE(work->isTaskRunning());
}

// Two tasks of one taskId (two logIds) packed within one second: each gets
// an archive of its own, also when the first is gone already (its object may
// be stored under that name).
TEST_F(QueueTest, ArchiveNamesOfOneTaskIdWithinOneSecondAreDistinct)
{
    // Taken one after the other, the three names are the first's second and
    // the two after it (also when the clock moves on by one second meanwhile).
    QStringList names;
    const QString first = ZentuCollectWork::newArchivePath(QStringLiteral("t1"));
    names << QFileInfo(first).fileName();
    QFile::remove(first);
    names << QFileInfo(ZentuCollectWork::newArchivePath(QStringLiteral("t1"))).fileName()
          << QFileInfo(ZentuCollectWork::newArchivePath(QStringLiteral("t1"))).fileName();
    // Each keeps the shape "<taskId>_<time>_<machine id>.7z": a clash takes
    // the next free second.
    const QString mid = QString::fromStdString(HxUtility::minfo::getMid());
    const QRegularExpression shape(QStringLiteral("^t1_(\\d{14})_%1\\.7z$").arg(mid));
    QList<QDateTime> times;
    for (const QString& name : names) {
        const QRegularExpressionMatch match = shape.match(name);
        ASSERT_TRUE(match.hasMatch()) << name.toStdString();
        times << QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMddhhmmss"));
    }
    EXPECT_EQ(times[1], times[0].addSecs(1));
    EXPECT_EQ(times[2], times[0].addSecs(2));
    EXPECT_TRUE(QFileInfo::exists(FileUtil::JoinPath(ZentuCollectWork::collectTempDir(), names[2])))
        << "the name is taken at once";
}

// An archive that failed its task (over the limit, or cut short) is nobody's
// to upload: it goes with the task, and one outside the archive folder is
// never touched.
TEST_F(QueueTest, FailedTasksArchiveGoesWithTheTask)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    const QString outside = makeFile(QStringLiteral("outside.7z"));
    for (const int result : {-2, 7}) {
        SCOPED_TRACE(result);
        work = std::make_unique<ZentuCollectWork>();
        work->slotCollectTask({task("t1", "77", {f})});
        const QString archive = ZentuCollectWork::newArchivePath(QStringLiteral("t1"));
        work->slotZipResult(archive, result);
        EXPECT_FALSE(work->isTaskRunning());
        work->waitForRemovals();
        EXPECT_FALSE(QFileInfo::exists(archive));

        work->slotCollectTask({task("t1", "78", {f})});
        work->slotZipResult(outside, result);
        work->waitForRemovals();
        EXPECT_TRUE(QFileInfo::exists(outside));
    }
}
