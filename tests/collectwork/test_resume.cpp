// Resume after a restart: an archive is uploaded again only when it is still
// the archive its task packed (size, time and SHA-256 as recorded) and lies
// in this user's archive folder; else the task is packed anew, and nothing
// outside the archive folder is ever deleted.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

#include <functional>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "resumestate.h"
#include "utils/fileutil.h"
#include "upload/arkoupload.h"
#include "workfixture.h"

namespace {

// The entry names of an archive as Python's zipfile reads them, after its
// check of every entry; empty when the archive is not sound. posix_spawn,
// not QProcess: the test process has threads (and the thread sanitizer
// refuses a child that starts more after a fork).
QStringList readZipNames(const QString& path)
{
    const QString listing = path + QStringLiteral(".names");
    const std::string script = "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                               "open(sys.argv[2],'w').write('\\n'.join(z.namelist()))";
    const std::string archive = QFile::encodeName(path).toStdString();
    const std::string out = QFile::encodeName(listing).toStdString();
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), const_cast<char*>(archive.c_str()),
                               const_cast<char*>(out.c_str()), nullptr};
    pid_t pid = -1;
    int status = 0;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    QFile file(listing);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList names = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.remove();
    return names;
}

class ResumeTest : public WorkFixture {
protected:
    void SetUp() override
    {
        WorkFixture::SetUp();
        // The upload stalls at its token: the task stays where it is.
        server.script({"GET", "/1.0/check/getToken", ""}, {json(R"({"data":{"code":0,"message":"no"}})")});
        source = makeFile(QStringLiteral("a.log"), QByteArray("client log line\n").repeated(2000));
    }

    // Packs t1 for real, lets its upload start, and stops (a restart).
    // Returns the archive.
    QString packAndStop()
    {
        work->slotCollectTask({task("t1", "1", {source})});
        EXPECT_TRUE(waitUntil([&] { return !work->currentTask().zipPath.isEmpty(); }, 20000));
        const QString archive = work->currentTask().zipPath;
        work.reset();
        return archive;
    }
    // The task comes again after the restart; true once its archive (new
    // or resumed) is handed to the upload.
    bool restartAndList()
    {
        resetResumeStateForTests();
        work = std::make_unique<ZentuCollectWork>();
        log.clear();
        work->slotCollectTask({task("t1", "1", {source})});
        return waitUntil([&] { return !work->currentTask().zipPath.isEmpty(); }, 20000);
    }
    static void setMtime(const QString& path, const QDateTime& time)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
    }
    QString dropLine(const QString& why) const { return "resume state of taskId=[t1] dropped: " + why; }

    QString source;
};

} // namespace

TEST_F(ResumeTest, UnchangedArchiveIsResumedAfterItsContentWasCompared)
{
    const QString archive = packAndStop();
    const QSettings state(ResumeState::taskFilePath(QStringLiteral("t1")), QSettings::IniFormat);
    EXPECT_EQ(state.value(QStringLiteral("ZipSize")).toLongLong(), QFileInfo(archive).size());
    EXPECT_EQ(state.value(QStringLiteral("ZipSha256")).toString().size(), 64);

    ASSERT_TRUE(restartAndList());
    EXPECT_EQ(work->currentTask().zipPath, archive);
    EXPECT_TRUE(log.contains("start upload, file: " + archive + ", bResume: true"));
    EXPECT_FALSE(log.containsSubstring(QStringLiteral("start compressFile")));
}

TEST_F(ResumeTest, ChangedArchiveIsPackedAnewUnderANewName)
{
    struct Case {
        const char* name;
        std::function<void(const QString&)> change;
        QString difference;
    };
    const std::vector<Case> cases = {
        {"same size, random bytes, same time",
         [](const QString& path) {
             const QDateTime time = QFileInfo(path).lastModified();
             QByteArray noise(QFileInfo(path).size(), Qt::Uninitialized);
             QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.write(noise);
             file.close();
             setMtime(path, time);
         },
         QStringLiteral("sha256")},
        {"truncated",
         [](const QString& path) { ASSERT_TRUE(QFile::resize(path, QFileInfo(path).size() / 2)); },
         QStringLiteral("size")},
        {"replaced by another zip of the same size",
         [this](const QString& path) {
             // The same entries packed again: another archive, same length.
             const QDateTime time = QFileInfo(path).lastModified();
             QFile original(path);
             ASSERT_TRUE(original.open(QIODevice::ReadWrite));
             QByteArray bytes = original.readAll();
             const int at = bytes.indexOf("a.log");
             ASSERT_GT(at, 0);
             bytes[at] = 'b'; // an entry of another name
             original.seek(0);
             original.write(bytes);
             original.close();
             setMtime(path, time);
         },
         QStringLiteral("sha256")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work = std::make_unique<ZentuCollectWork>();
        const QString archive = packAndStop();
        c.change(archive);

        ASSERT_TRUE(restartAndList());
        EXPECT_TRUE(log.contains(dropLine("archive=[" + archive + "] changed (" + c.difference + ")")))
            << log.texts().join('\n').toStdString();
        const QString fresh = work->currentTask().zipPath;
        EXPECT_NE(fresh, archive);
        EXPECT_TRUE(log.contains("start upload, file: " + fresh + ", bResume: false"));
        // The fresh archive is a sound one of the task's file.
        EXPECT_EQ(readZipNames(fresh), QStringList{"a.log"});
        work->waitForRemovals();
        EXPECT_FALSE(QFileInfo::exists(archive)) << "the changed archive in our folder goes";
        const QSettings state(ResumeState::taskFilePath(QStringLiteral("t1")), QSettings::IniFormat);
        EXPECT_EQ(state.value(QStringLiteral("ZipPath")).toString(), fresh);
        EXPECT_TRUE(state.value(QStringLiteral("uploadId")).toString().isEmpty()) << "no old upload id";
        work.reset();
        ResumeState(QStringLiteral("t1")).remove();
    }
}

TEST_F(ResumeTest, ZipPathOutsideTheArchiveFolderIsNeverUploadedNorDeleted)
{
    const QString folder = ZentuCollectWork::collectTempDir();
    const QString outside = makeFile(QStringLiteral("precious.7z"), "not the task's");
    const QString link = FileUtil::JoinPath(folder, QStringLiteral("t1_20260101120000_x.7z"));
    ASSERT_TRUE(QFile::link(outside, link));
    const QString dotted = folder + QLatin1Char('/') + QDir(folder).relativeFilePath(outside);
    for (const QString& zipPath : {outside, link, dotted}) {
        SCOPED_TRACE(zipPath.toStdString());
        resetResumeStateForTests();
        ResumeState(QStringLiteral("t1"))
            .setValues({{QStringLiteral("TaskId"), QStringLiteral("t1")},
                        {QStringLiteral("ZipPath"), zipPath},
                        {QStringLiteral("uploadId"), QStringLiteral("U-old")}});

        ASSERT_TRUE(restartAndList());
        EXPECT_TRUE(log.contains(dropLine("ZipPath=[" + zipPath + "] is not an archive in " + folder)));
        const QString fresh = work->currentTask().zipPath;
        EXPECT_EQ(QFileInfo(fresh).absolutePath(), folder);
        EXPECT_EQ(readZipNames(fresh), QStringList{"a.log"});
        work.reset();
        EXPECT_TRUE(QFileInfo::exists(outside));
        QFile kept(outside);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("not the task's"));
        ResumeState(QStringLiteral("t1")).remove();
    }
}

// A host killed between making the settings lock file and writing it leaves
// "<task>.ini.lock" empty. The task's resume file is written without waiting
// on it: a task packs, records and resumes at once, and the file still reads
// as the INI that older versions wrote (and are read from).
TEST_F(ResumeTest, StaleEmptyLockFileBesideTheResumeFileStallsNothing)
{
    const QString file = ResumeState::taskFilePath(QStringLiteral("t1"));
    FileUtil::MakeFileDir(file);
    QFile lock(file + QStringLiteral(".lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();

    QElapsedTimer clock;
    clock.start();
    const QString archive = packAndStop();
    ASSERT_FALSE(archive.isEmpty());
    ASSERT_TRUE(restartAndList());
    EXPECT_EQ(work->currentTask().zipPath, archive) << "resumed, not packed anew";
    ResumeState state(QStringLiteral("t1"));
    EXPECT_TRUE(state.setValues({{QStringLiteral("uploadId"), QStringLiteral("U, \"9\"")},
                                 {QStringLiteral("zone"), QStringLiteral("h:1")}}));
    // Waiting on the lock took 30 s for each write.
    EXPECT_LT(clock.elapsed(), 10000);

    const QSettings read(file, QSettings::IniFormat);
    EXPECT_EQ(read.value(QStringLiteral("TaskId")).toString(), QStringLiteral("t1"));
    EXPECT_EQ(read.value(QStringLiteral("ZipPath")).toString(), archive);
    EXPECT_EQ(read.value(QStringLiteral("uploadId")).toString(), QStringLiteral("U, \"9\""));
    EXPECT_EQ(state.value(QStringLiteral("zone")), QStringLiteral("h:1"));
    QFile text(file);
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_TRUE(text.readAll().startsWith("[General]\n"));
    // Nothing of the writes is left beside the file, and the stale lock went
    // when the task's state was made anew.
    const QStringList left = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files);
    EXPECT_EQ(left, QStringList{QStringLiteral("t1.ini")});
}

// The end of a task takes what older versions or a killed host left beside
// its resume file with it: a stale lock file and an unfinished fresh copy.
TEST_F(ResumeTest, RemovedStateTakesALeftLockFileAndFreshCopiesWithIt)
{
    ResumeState state(QStringLiteral("t2"));
    ASSERT_TRUE(state.setValue(QStringLiteral("TaskId"), QStringLiteral("t2")));
    const QString file = ResumeState::taskFilePath(QStringLiteral("t2"));
    for (const QString& left : {file + QStringLiteral(".lock"), file + QStringLiteral(".77-1.new"),
                                file + QStringLiteral(".77-1.new.lock")}) {
        QFile f(left);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << left.toStdString();
    }
    ResumeState other(QStringLiteral("t20"));
    ASSERT_TRUE(other.setValue(QStringLiteral("TaskId"), QStringLiteral("t20")));

    state.remove();

    const QStringList left = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files);
    EXPECT_EQ(left, QStringList{QStringLiteral("t20.ini")}) << "another task's file stays";
}
