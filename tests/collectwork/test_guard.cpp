// The single-upload guard: one holder per user and task on the machine, and
// names made safe from what the server sends.

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hx/appdatapath.h"
#include "platform/platform.h"
#include "workfixture.h"

namespace {

class GuardTest : public WorkFixture {
protected:
    QString lockFilePath(const QString& taskId) const
    {
        const std::string name =
            platform::namedLockFileName(ZentuCollectWork::uploadLockName(taskId).toStdString());
        return QString::fromStdWString(HxUtility::AppDataPath::GetRuntimePath()) + QLatin1Char('/') +
               QString::fromStdString(name);
    }
    // Whether another process can take the lock file right now (flock(1)).
    static bool otherProcessCanLock(const QString& path)
    {
        const pid_t pid = spawn({"flock", "-n", path.toStdString(), "true"}, -1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Starts a program with `stdinFd` (or nothing) as its standard input.
    // posix_spawn, not fork: the test process has threads.
    static pid_t spawn(const std::vector<std::string>& args, int stdinFd)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
};

} // namespace

TEST_F(GuardTest, LockNameIsUserTaskAndTag)
{
    host.setUserId(9007199254740993ull); // above 2^53 and 2^32: every digit must stay
    EXPECT_EQ(ZentuCollectWork::uploadLockName(QStringLiteral("t1")),
              QStringLiteral("9007199254740993_t1_{8C773EDA-AA5C-4D8C-B79B-67C3FD3D1F3E}"));
    // A taskId that looks like a placeholder stays as it is.
    EXPECT_EQ(ZentuCollectWork::uploadLockName(QStringLiteral("%1%3")),
              QStringLiteral("9007199254740993_%1%3_{8C773EDA-AA5C-4D8C-B79B-67C3FD3D1F3E}"));
}

TEST_F(GuardTest, SecondHolderInThisProcessIsRefusedUntilTheTaskEnds)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    work->slotCollectTask({task("t1", "1", {f})});
    ASSERT_TRUE(work->isTaskRunning());
    const std::string name = ZentuCollectWork::uploadLockName(QStringLiteral("t1")).toStdString();
    EXPECT_EQ(platform::acquireNamedLock(name), -1);

    // A second orchestrator (another instance) refuses the same task.
    ZentuCollectWork second;
    second.slotCollectTask({task("t1", "1", {f})});
    EXPECT_FALSE(second.isTaskRunning());
    EXPECT_TRUE(log.contains(QStringLiteral("taskId=[t1] is uploading in this computer!")));

    work->resetTask();
    const int handle = platform::acquireNamedLock(name);
    EXPECT_GE(handle, 0);
    platform::releaseNamedLock(handle);
    second.slotCollectTask({task("t1", "1", {f}), task("t2", "2", {f})});
    EXPECT_EQ(second.currentTask().taskId, QStringLiteral("t1"));
}

TEST_F(GuardTest, AnotherProcessHoldingTheLockRefusesTheTask)
{
    const QString lockFile = lockFilePath(QStringLiteral("t1"));
    // flock(1) holds the lock itself (-o: not its child) until cat ends,
    // which is when the pipe to it closes.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t holder = spawn({"flock", "-o", lockFile.toStdString(), "cat"}, pipeFds[0]);
    close(pipeFds[0]);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(lockFile) && !otherProcessCanLock(lockFile); }, 5000));

    const QString f = makeFile(QStringLiteral("a.log"));
    work->slotCollectTask({task("t1", "1", {f})});
    EXPECT_FALSE(work->isTaskRunning());

    close(pipeFds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    work->slotCollectTask({task("t1", "1", {f}), task("t2", "2", {f})});
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t1"));
    EXPECT_FALSE(otherProcessCanLock(lockFile)) << "the running task holds the lock for other processes";
    work->resetTask();
    EXPECT_TRUE(otherProcessCanLock(lockFile));
}

TEST_F(GuardTest, AnotherUserRunsTheSameTask)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    work->slotCollectTask({task("t1", "1", {f})});
    ASSERT_TRUE(work->isTaskRunning());

    host.setUserId(777);
    ZentuCollectWork other;
    other.slotCollectTask({task("t1", "1", {f})});
    EXPECT_TRUE(other.isTaskRunning());
}

TEST_F(GuardTest, HostileTaskIdsGiveSafeNames)
{
    const QString runtime = QString::fromStdWString(HxUtility::AppDataPath::GetRuntimePath());
    for (const QString& id : {QStringLiteral("../../x/y"), QStringLiteral(".."), QStringLiteral("."),
                              QStringLiteral("a/b\\c d\n"), QString(300, QLatin1Char('z'))}) {
        SCOPED_TRACE(id.toStdString());
        const QString lockName =
            QString::fromStdString(platform::namedLockFileName(ZentuCollectWork::uploadLockName(id).toStdString()));
        EXPECT_FALSE(lockName.contains(QLatin1Char('/')));
        EXPECT_LE(lockName.toUtf8().size(), 255);
        const QString archive = ZentuCollectWork::newArchivePath(id);
        const QFileInfo info(archive);
        EXPECT_EQ(info.absolutePath(), ZentuCollectWork::collectTempDir());
        EXPECT_NE(info.fileName(), QStringLiteral("."));
        EXPECT_NE(info.fileName(), QStringLiteral(".."));
        EXPECT_LE(info.fileName().toUtf8().size(), 200);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9._-]+_\\d{14}_[A-Za-z0-9]+\\.7z$"))
                        .match(info.fileName())
                        .hasMatch())
            << info.fileName().toStdString();
        const int handle = platform::acquireNamedLock(ZentuCollectWork::uploadLockName(id).toStdString());
        EXPECT_GE(handle, 0);
        EXPECT_TRUE(QFileInfo::exists(runtime + QLatin1Char('/') + lockName));
        platform::releaseNamedLock(handle);
    }
    // Distinct long ids keep distinct names.
    EXPECT_NE(ZentuCollectWork::safeNamePart(QString(300, QLatin1Char('z'))),
              ZentuCollectWork::safeNamePart(QString(300, QLatin1Char('z')) + QLatin1Char('y')));
    EXPECT_EQ(ZentuCollectWork::safeNamePart(QStringLiteral("a/b")), QStringLiteral("a_b"));
    EXPECT_EQ(ZentuCollectWork::safeNamePart(QStringLiteral("..")), QStringLiteral("_.."));
}

TEST_F(GuardTest, HostileTaskIdStaysUnchangedInReports)
{
    const QString id = QStringLiteral("../t\"1");
    work->slotCollectTask({task(id, "5")});
    const QList<StatusRecord> records = statusRecords();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].taskId, id);
    EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"../t\"1","status":1})"));
}

// A lock that cannot be made is no other instance's: the task ends with the
// real reason, status 2 and its feedback, and the queue goes on. A runtime
// folder of ours with a wider mode is narrowed and used.
TEST_F(GuardTest, LockFolderCasesTable)
{
    const QString runtime = QString::fromStdWString(HxUtility::AppDataPath::GetRuntimePath());
    const QString lockFile = lockFilePath(QStringLiteral("t1"));
    const QString elsewhere = home.file(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString failure; // empty: t1 runs
        bool secondRuns; // t2, whose lock file is fine, runs after t1 failed
    };
    const auto replaceRuntime = [&](const std::function<void()>& make) {
        return [&, make] {
            QDir(runtime).removeRecursively();
            QFile::remove(runtime);
            make();
        };
    };
    const std::vector<Case> cases = {
        {"runtime folder of another user",
         [&] { ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), ::geteuid() + 4321, ::getegid()), 0); },
         QStringLiteral("folder [%1] is not ours (owner %2)").arg(runtime).arg(::geteuid() + 4321), false},
        {"runtime path is a file",
         replaceRuntime([&] { ASSERT_TRUE(QFile(runtime).open(QIODevice::WriteOnly)); }),
         QStringLiteral("open [%1]: Not a directory").arg(runtime), false},
        {"runtime path is a link to a folder",
         replaceRuntime([&] { ASSERT_TRUE(QFile::link(elsewhere, runtime)); }),
         QStringLiteral("open [%1]: Not a directory").arg(runtime), false},
        {"lock file path is a folder", [&] { ASSERT_TRUE(QDir().mkpath(lockFile)); },
         QStringLiteral("open [%1]: Is a directory").arg(lockFile), true},
        {"lock file is a link", [&] { ASSERT_TRUE(QFile::link(elsewhere + "/x", lockFile)); },
         QStringLiteral("open [%1]: Too many levels of symbolic links").arg(lockFile), true},
        {"runtime folder of ours open to others",
         [&] { ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::Permissions(0x7755))); }, QString(), false},
    };
    const QString f = makeFile(QStringLiteral("a.log"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work = std::make_unique<ZentuCollectWork>();
        c.prepare();
        host.clearReportCalls();
        server.clear();
        log.clear();

        work->slotCollectTask({task("t1", "1", {f}), task("t2", "2", {f})});

        if (c.failure.isEmpty()) {
            EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t1"));
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(runtime).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(statusRecords().isEmpty());
        } else {
            EXPECT_TRUE(log.contains("taskId=[t1] cannot be guarded: " + c.failure)) << log.texts().join('\n').toStdString();
            EXPECT_FALSE(log.contains(QStringLiteral("taskId=[t1] is uploading in this computer!")));
            const QList<StatusRecord> records = statusRecords();
            ASSERT_GE(records.size(), 1);
            EXPECT_EQ(records[0].text, QStringLiteral(R"({"reportType":0,"taskId":"t1","status":2})"));
            EXPECT_EQ(work->currentTask().taskId, c.secondRuns ? QStringLiteral("t2") : QString());
            EXPECT_EQ(records.size(), c.secondRuns ? 1 : 2) << "a broken runtime folder fails every task";
            EXPECT_TRUE(work->taskQueue().isEmpty());
            ASSERT_TRUE(server.waitForRequests(records.size()));
            // Both tasks' feedback may be in flight at once: their order at the server is not fixed.
            std::vector<std::string> targets;
            for (const auto& request : requestsTo("/1.0/report/fail"))
                targets.push_back(request.target);
            EXPECT_THAT(targets,
                        ::testing::Contains(feedbackTarget(QString::fromUtf8(R"({"reason":"压缩失败","logId":1})"))));
        }
        work.reset();
        // Back to a sound runtime folder for the next case.
        QFile::remove(lockFile);
        QDir(lockFile).removeRecursively();
        QFile::remove(runtime);
        QDir(runtime).removeRecursively();
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::Permissions(0x7700));
    }
}

// A released lock takes its file with it: the runtime folder does not grow
// with every task, and a later holder locks a new file of the same name.
TEST_F(GuardTest, ReleasedLockFilesAreRemoved)
{
    const QString f = makeFile(QStringLiteral("a.log"));
    for (int i = 1; i <= 3; ++i) {
        const QString id = QStringLiteral("t%1").arg(i);
        work->slotCollectTask({task(id, QString::number(i), {f})});
        ASSERT_EQ(work->currentTask().taskId, id);
        EXPECT_TRUE(QFileInfo::exists(lockFilePath(id)));
        work->resetTask();
        EXPECT_FALSE(QFileInfo::exists(lockFilePath(id)));
    }
    const QString runtime = QString::fromStdWString(HxUtility::AppDataPath::GetRuntimePath());
    EXPECT_TRUE(QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}
