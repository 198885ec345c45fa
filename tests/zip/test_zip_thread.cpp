#include "zentuzipthread.h"

#include "fakehost.h"
#include "hostservices.h"
#include "logcapture.h"
#include "tempdir.h"
#include "utils/collectclock.h"
#include "utils/threadutil.h"
#include "utils/zipcompressor.h"
#include "ziptestutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include <cstring>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Result {
    QString zipPath;
    int result;
    bool onMainThread;
};

class ZipThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CollectClock::setScaleForTests(1e9);
        host.setUserId(5000000042ULL);
        HostServices::setRoot(host.root());
        QObject::connect(thread.get(), &ZentuZipThread::signalZipResult, thread.get(),
                         [this](const QString& zipPath, int result) {
                             results.append({zipPath, result, QThread::currentThread() == qApp->thread()});
                         });
    }
    void TearDown() override
    {
        thread.reset();
        HostServices::setRoot(nullptr);
        CollectClock::setScaleForTests(1);
    }

    QString stagingRoot() const { return home.path() + "/temp/staging"; }
    // One folder per user, named by the full 64-bit id, and in it one per
    // task (the jobs here are task "t1"'s).
    QString userStaging() const { return stagingRoot() + QStringLiteral("/5000000042"); }
    QString staging() const { return userStaging() + QStringLiteral("/t1"); }
    QString zip(const QString& name = QStringLiteral("task.7z")) const { return out.file(name); }

    // Runs one job to its end and gives its result.
    int runJob(const QList<QString>& paths, const QString& zipPath, int maxSizeMB = 0)
    {
        const int before = results.size();
        thread->startZip(paths, zipPath, maxSizeMB, QStringLiteral("t1"));
        const bool done = waitUntil([&] { return results.size() > before && thread->isFinished(); }, 20000);
        EXPECT_TRUE(done);
        // Exactly one result per job.
        waitUntil([] { return false; }, 50);
        EXPECT_EQ(results.size(), before + 1);
        return done ? results.last().result : -100;
    }

    FakeHost host;
    TempHome home;
    TempDir src;
    TempDir out;
    LogCapture log;
    std::unique_ptr<ZentuZipThread> thread = std::make_unique<ZentuZipThread>();
    QList<Result> results;
};

TEST_F(ZipThreadTest, FilesAndFoldersReachTheArchive)
{
    writeFile(src.file("logs/a.log"), "client log\n");
    writeFile(src.file("dumps/x.dmp"), noise(5000, 1));
    writeFile(src.file("dumps/sub/y.txt"), "y");
    ASSERT_EQ(runJob({src.file("logs/a.log"), src.file("dumps")}, zip()), 0);
    EXPECT_EQ(results.last().zipPath, zip());
    EXPECT_TRUE(results.last().onMainThread);

    const ZipArchiveInfo info = readZip(zip());
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    const QList<QString> names = info.names();
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()),
              (QSet<QString>{"a.log", "dumps/x.dmp", "dumps/sub/y.txt"}));
    // A folder's files come together, depth first.
    EXPECT_EQ(qAbs(names.indexOf("dumps/x.dmp") - names.indexOf("dumps/sub/y.txt")), 1);
    EXPECT_EQ(unzipEntry(zip(), "dumps/x.dmp"), noise(5000, 1));
    EXPECT_EQ(unzipTest(zip()), 0);
    QString output;
    EXPECT_EQ(sevenZipTest(zip(), &output), 0) << output.toStdString();

    // The archive's fingerprint, its SHA-256 as sha256sum sees it.
    QProcess sum;
    sum.start(QStringLiteral("sha256sum"), {zip()});
    ASSERT_TRUE(sum.waitForFinished(30000));
    EXPECT_EQ(thread->lastFingerprint().sha256, QString::fromLatin1(sum.readAllStandardOutput().left(64)));
    EXPECT_EQ(thread->lastFingerprint().size, fileSize(zip()));

    EXPECT_FALSE(QFileInfo::exists(staging()));
    EXPECT_EQ(QFileInfo(stagingRoot()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    const QList<CapturedLog> records = log.records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].text, "start compressFile, zipPath: " + zip() + ", fileCount: 2");
    EXPECT_EQ(records[0].source, "zentuzipthread");
    EXPECT_EQ(records[0].function, "ZentuZipThread::run");
    EXPECT_EQ(records[0].level, 1);
}

TEST_F(ZipThreadTest, SameNamesAreNumberedNotLost)
{
    writeFile(src.file("d1/a.log"), "one");
    writeFile(src.file("d2/a.log"), "two");
    writeFile(src.file("d3/A.LOG"), "three");
    writeFile(src.file("e1/logs/x.txt"), "x");
    writeFile(src.file("e2/logs/y.txt"), "y");
    writeFile(src.file("e3/README"), "r1");
    writeFile(src.file("e4/README"), "r2");
    ASSERT_EQ(runJob({src.file("d1/a.log"), src.file("d2/a.log"), src.file("d3/A.LOG"), src.file("e1/logs"),
                      src.file("e2/logs/"), src.file("e3/README"), src.file("e4/README")},
                     zip()),
              0);
    const QList<QString> names = readZip(zip()).names();
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()),
              (QSet<QString>{"a.log", "a (2).log", "A (3).LOG", "logs/x.txt", "logs (2)/y.txt", "README",
                             "README (2)"}));
    EXPECT_EQ(unzipEntry(zip(), "a.log"), "one");
    EXPECT_EQ(unzipEntry(zip(), "a (2).log"), "two");
    EXPECT_EQ(unzipEntry(zip(), "A (3).LOG"), "three");
    EXPECT_EQ(unzipEntry(zip(), "README (2)"), "r2");
}

TEST_F(ZipThreadTest, LinksAndTrickyNames)
{
    writeFile(src.file("real.log"), "real");
    writeFile(src.file("outside/secret"), "secret");
    ASSERT_EQ(::symlink(QFile::encodeName(src.file("real.log")).constData(),
                        QFile::encodeName(src.file("link.log")).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(src.file("outside")).constData(),
                        QFile::encodeName(src.file("dirlink")).constData()), 0);
    writeFile(src.file("tree/in.txt"), "in");
    ASSERT_EQ(::symlink(QFile::encodeName(src.file("outside")).constData(),
                        QFile::encodeName(src.file("tree/out")).constData()), 0);
    // A listed link to a file is taken, a listed link to a folder is that
    // folder (links inside are not followed); a name made of dots never
    // leaves the staging folder.
    ASSERT_EQ(runJob({src.file("link.log"), src.file("dirlink"), src.file("tree"), src.file("tree/..")}, zip()),
              0);
    const QList<QString> names = readZip(zip()).names();
    QSet<QString> set(names.begin(), names.end());
    EXPECT_TRUE(set.contains("link.log"));
    EXPECT_TRUE(set.contains("tree/in.txt"));
    EXPECT_FALSE(set.contains("tree/out/secret"));
    EXPECT_EQ(unzipEntry(zip(), "dirlink/secret"), "secret");
    EXPECT_EQ(unzipEntry(zip(), "link.log"), "real");
    EXPECT_FALSE(log.contains("copy file=["));
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/temp/staging/tree"));
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

TEST_F(ZipThreadTest, EmptyFileEmptyFolderAndMissingPaths)
{
    writeFile(src.file("empty.log"), QByteArray());
    QDir().mkpath(src.file("emptydir/sub"));

    ASSERT_EQ(runJob({src.file("empty.log")}, zip("a.7z")), 0);
    const ZipArchiveInfo info = readZip(zip("a.7z"));
    ASSERT_EQ(info.entries.size(), 1);
    EXPECT_EQ(info.entries[0].name, "empty.log");
    EXPECT_EQ(info.entries[0].size, 0);

    EXPECT_EQ(runJob({src.file("emptydir")}, zip("b.7z")), 2);
    EXPECT_FALSE(QFileInfo::exists(zip("b.7z")));

    log.clear();
    EXPECT_EQ(runJob({src.file("missing1"), src.file("missing2")}, zip("c.7z")), -1);
    EXPECT_FALSE(QFileInfo::exists(zip("c.7z")));
    EXPECT_EQ(log.textsOf("ZentuZipThread::run"),
              (QStringList{"start compressFile, zipPath: " + zip("c.7z") + ", fileCount: 2",
                           "copy file=[" + src.file("missing1") + "] fail!",
                           "copy file=[" + src.file("missing2") + "] fail!"}));

    log.clear();
    EXPECT_EQ(runJob({}, zip("d.7z")), -1);
    EXPECT_FALSE(QFileInfo::exists(zip("d.7z")));
    EXPECT_EQ(log.texts(), QStringList{"start compressFile, zipPath: " + zip("d.7z") + ", fileCount: 0"});

    EXPECT_EQ(runJob({src.file("empty.log")}, QString()), 1);
    EXPECT_EQ(runJob({src.file("empty.log")}, out.file("no/such/dir/e.7z")), 3);
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

// The job runs at the lowest priority the system gives a normal thread.
TEST_F(ZipThreadTest, JobRunsAtTheLowestPriority)
{
    writeFile(src.file("a.log"), "a");
    std::atomic<int> niceOfJob{-100};
    // Runs on the job's own thread, as its last step.
    QObject::connect(thread.get(), &ZentuZipThread::signalJobFinished, thread.get(),
                     [&] {
                         errno = 0;
                         niceOfJob = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
                     },
                     Qt::DirectConnection);
    ASSERT_EQ(runJob({src.file("a.log")}, zip()), 0);
    EXPECT_EQ(niceOfJob.load(), 19);
    // The caller's own priority is left as it was.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), 0);
}

// Incompressible data of the size that makes the archive exactly `target`
// bytes long (found by packing it alone under the name the job gives it).
QByteArray dataForArchiveSize(const QString& scratch, qint64 target)
{
    const QString folder = scratch + "/probe";
    qint64 size = target - 200;
    for (int attempt = 0; attempt < 40; ++attempt) {
        const QByteArray data = noise(size, 7);
        writeFile(folder + "/pad.bin", data);
        ZipCompressor compressor;
        if (compressor.CompressFolder(folder.toStdString(), (scratch + "/probe.zip").toStdString()) != 0)
            return QByteArray();
        const qint64 got = fileSize(scratch + "/probe.zip");
        if (got == target)
            return data;
        // Near a block boundary the overhead jumps; step by one then.
        size += (got > target) ? std::max<qint64>(1, (got - target) / 2) * -1 : std::max<qint64>(1, (target - got) / 2);
    }
    return QByteArray();
}

TEST_F(ZipThreadTest, SizeLimitIsInclusive)
{
    const qint64 mib = 1048576;
    const QByteArray exact = dataForArchiveSize(out.path(), mib);
    const QByteArray oneMore = dataForArchiveSize(out.path(), mib + 1);
    ASSERT_FALSE(exact.isEmpty());
    ASSERT_FALSE(oneMore.isEmpty());

    writeFile(src.file("a/pad.bin"), exact);
    writeFile(src.file("b/pad.bin"), oneMore);
    EXPECT_EQ(runJob({src.file("a/pad.bin")}, zip("exact.7z"), 1), 0);
    EXPECT_EQ(fileSize(zip("exact.7z")), mib);
    EXPECT_EQ(runJob({src.file("b/pad.bin")}, zip("more.7z"), 1), -2);
    // Over the limit, the archive stays for the caller.
    EXPECT_EQ(fileSize(zip("more.7z")), mib + 1);
    EXPECT_EQ(runJob({src.file("b/pad.bin")}, zip("nolimit.7z"), 0), 0);
    EXPECT_EQ(runJob({src.file("b/pad.bin")}, zip("negative.7z"), -5), 0);
    EXPECT_EQ(runJob({src.file("b/pad.bin")}, zip("two.7z"), 2), 0);
}

TEST_F(ZipThreadTest, LimitsOfGibibytesAreComparedInSixtyFourBits)
{
    // In 32 bits 2048 MiB and 4096 MiB come to a negative limit and to 0,
    // and even a small archive would be too large.
    writeFile(src.file("a.log"), "small");
    for (const int limit : {2047, 2048, 4096, 0x7fffffff}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(runJob({src.file("a.log")}, zip(QStringLiteral("l%1.7z").arg(limit)), limit), 0);
    }
}

TEST_F(ZipThreadTest, LeftoverStagingIsClearedFirst)
{
    writeFile(staging() + "/foreign.txt", "not ours");
    writeFile(staging() + "/a.log", "stale");
    writeFile(staging() + "/deep/er/f.bin", "stale");
    writeFile(src.file("a.log"), "fresh");
    ASSERT_EQ(runJob({src.file("a.log")}, zip()), 0);
    EXPECT_EQ(readZip(zip()).names(), QList<QString>{"a.log"});
    EXPECT_EQ(unzipEntry(zip(), "a.log"), "fresh");
    EXPECT_FALSE(QFileInfo::exists(staging()));
}

TEST_F(ZipThreadTest, UnsafeStagingIsRefused)
{
    writeFile(src.file("a.log"), "a");
    writeFile(src.file("outside/keep.txt"), "keep");
    const QString expectedLine = "staging folder=[" + staging() + "] unsafe!";

    // The task's folder is a link.
    QDir().mkpath(userStaging());
    ASSERT_EQ(::symlink(QFile::encodeName(src.file("outside")).constData(), QFile::encodeName(staging()).constData()),
              0);
    EXPECT_EQ(runJob({src.file("a.log")}, zip("a.7z")), 5);
    // The job's only line: nothing was copied, so nothing started.
    EXPECT_EQ(log.textsOf("ZentuZipThread::run"), QStringList{expectedLine});
    EXPECT_EQ(log.texts().size(), 1);
    EXPECT_EQ(readZip(zip("a.7z")).readable, false);
    EXPECT_TRUE(QFileInfo::exists(src.file("outside/keep.txt")));
    ::unlink(QFile::encodeName(staging()).constData());

    // It belongs to somebody else.
    ASSERT_TRUE(QDir().mkpath(staging()));
    if (::chown(QFile::encodeName(staging()).constData(), ::geteuid() + 4321, ::getegid()) == 0) {
        EXPECT_EQ(runJob({src.file("a.log")}, zip("b.7z")), 5);
        EXPECT_FALSE(QFileInfo::exists(zip("b.7z")));
    }
    ASSERT_TRUE(QDir(staging()).removeRecursively());

    // The user's folder is a link.
    ASSERT_TRUE(QDir(userStaging()).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(src.file("outside")).constData(),
                        QFile::encodeName(userStaging()).constData()),
              0);
    EXPECT_EQ(runJob({src.file("a.log")}, zip("u.7z")), 5);
    EXPECT_EQ(QDir(src.file("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    ::unlink(QFile::encodeName(userStaging()).constData());

    // The parent is a link.
    ASSERT_TRUE(QDir(stagingRoot()).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(src.file("outside")).constData(),
                        QFile::encodeName(stagingRoot()).constData()),
              0);
    EXPECT_EQ(runJob({src.file("a.log")}, zip("c.7z")), 5);
    EXPECT_EQ(QDir(src.file("outside")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    ::unlink(QFile::encodeName(stagingRoot()).constData());

    // A loose mode of our own folder is tightened.
    ASSERT_TRUE(QDir().mkpath(stagingRoot()));
    ::chmod(QFile::encodeName(stagingRoot()).constData(), 0777);
    EXPECT_EQ(runJob({src.file("a.log")}, zip("d.7z")), 0);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(stagingRoot()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A small file system mounted for one test (tests run as root); unmounted
// when it goes.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const QString& at) : m_at(QFile::encodeName(at))
    {
        QDir().mkpath(at);
        m_mounted = ::mount("tmpfs", m_at.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=20m,mode=0700") == 0;
        if (!m_mounted)
            m_why = std::strerror(errno);
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_at.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    std::string why() const { return m_why; }

private:
    QByteArray m_at;
    bool m_mounted = false;
    std::string m_why;
};

// A file that finds no room, in the staging folder or in the archive, fails
// the job with a line that names it and the error; no archive is reported
// without it. Host folder and archive folder each on a 20 MiB file system,
// a listed file of 4 MiB that fits and one of 30 MiB that does not.
TEST_F(ZipThreadTest, NoRoomToStageOrPackFailsTheJobAndSaysWhy)
{
    writeFile(src.file("a.bin"), noise(4 * 1048576, 1));
    writeFile(src.file("big/b.bin"), noise(30 * 1048576, 2));
    const QString noRoom = QStringLiteral("No space left on device");
    struct Case {
        const char* name;
        QString mountAt;
        QList<QString> paths;
        int result;
        QString line;
    };
    const QList<Case> cases{
        {"staging a listed file", home.path() + "/temp", {src.file("a.bin"), src.file("big/b.bin")}, 6,
         "copy file=[" + src.file("big/b.bin") + "] fail: " + noRoom},
        {"staging a file of a listed folder", home.path() + "/temp", {src.file("a.bin"), src.file("big")}, 6,
         "copy file=[" + src.file("big") + "/b.bin] fail: " + noRoom},
        {"packing", out.file("full"), {src.file("a.bin"), src.file("big/b.bin")}, 7,
         "compress zipPath=[" + out.file("full/task.7z") + "] file=[b.bin] fail: " + noRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallFileSystem fs(c.mountAt);
        if (!fs.mounted())
            GTEST_SKIP() << "cannot mount a small file system: " << fs.why();
        log.clear();
        const QString archive = out.file("full/task.7z");
        QDir().mkpath(out.file("full"));
        EXPECT_EQ(runJob(c.paths, archive), c.result);
        EXPECT_FALSE(QFileInfo::exists(archive));
        EXPECT_FALSE(QFileInfo::exists(staging()));
        EXPECT_EQ(log.textsOf("ZentuZipThread::run"),
                  (QStringList{"start compressFile, zipPath: " + archive + ", fileCount: 2", c.line}));
    }
}

// A big job at real pace: about 90 ms per MiB.
class ZipThreadStopTest : public ZipThreadTest {
protected:
    void SetUp() override
    {
        ZipThreadTest::SetUp();
        writeFile(src.file("big/dump.bin"), noise(24 * 1048576, 9));
        writeFile(src.file("small.log"), "small");
        CollectClock::setScaleForTests(1);
    }
    void startBig(const QString& zipPath)
    {
        thread->startZip({src.file("big")}, zipPath, 0, QStringLiteral("t1"));
        // Packing has begun once the archive exists.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(zipPath); }, 10000));
        QThread::msleep(100);
    }
};

TEST_F(ZipThreadStopTest, StopInTheMiddleLeavesNothing)
{
    startBig(zip("big.7z"));
    QElapsedTimer timer;
    timer.start();
    stopThread(thread.get());
    EXPECT_LT(timer.elapsed(), 1000); // within the polite wait of stopThread
    EXPECT_TRUE(thread->isFinished());
    EXPECT_FALSE(QFileInfo::exists(zip("big.7z")));
    EXPECT_FALSE(QFileInfo::exists(staging()));
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(ZipThreadStopTest, NewJobReplacesARunningOne)
{
    startBig(zip("big.7z"));
    CollectClock::setScaleForTests(1e9);
    thread->startZip({src.file("small.log")}, zip("small.7z"), 0);
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty() && thread->isFinished(); }));
    waitUntil([] { return false; }, 200);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].zipPath, zip("small.7z"));
    EXPECT_EQ(results[0].result, 0);
    EXPECT_FALSE(QFileInfo::exists(zip("big.7z")));
    EXPECT_EQ(readZip(zip("small.7z")).names(), QList<QString>{"small.log"});
}

TEST_F(ZipThreadStopTest, LateResultOfAFinishedJobIsNotTakenForTheNext)
{
    CollectClock::setScaleForTests(1e9);
    // The first job ends while the main thread is busy: its result is still
    // queued when the next job starts.
    thread->startZip({src.file("small.log")}, zip("first.7z"), 0);
    ASSERT_TRUE(thread->wait(10000));
    thread->startZip({src.file("missing")}, zip("second.7z"), 0);
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty() && thread->isFinished(); }));
    waitUntil([] { return false; }, 200);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].zipPath, zip("second.7z"));
    EXPECT_EQ(results[0].result, -1);

    // Stopped after its end but before its result was delivered: nothing.
    results.clear();
    thread->startZip({src.file("small.log")}, zip("third.7z"), 0);
    ASSERT_TRUE(thread->wait(10000));
    stopThread(thread.get());
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(ZipThreadStopTest, DestroyedWhileRunning)
{
    startBig(zip("big.7z"));
    QElapsedTimer timer;
    timer.start();
    thread.reset();
    EXPECT_LT(timer.elapsed(), 1000); // within the polite wait of stopThread
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(results.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(zip("big.7z")));
}

} // namespace
