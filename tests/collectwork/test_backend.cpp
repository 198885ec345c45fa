// One whole task against the real back end: from the task-info answer through
// packaging and upload to the stored archive, the accepted report and the
// status-0 record.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include "fakehost.h"
#include "hx/hxhttp.h"
#include "hostservices.h"
#include "logcapture.h"
#include "resumestate.h"
#include "tempdir.h"
#include "utils/collectclock.h"
#include "zentucollectwork.h"

#ifdef ZENTU_BACKEND_EXECUTABLE

namespace {

// The back end in a process of its own, on free loopback ports.
class Backend {
public:
    // Port 0 lets the system pick a free port, so the addresses are unknown until the back end has
    // written them down. start does not wait for that; waitReady has to be called before api or
    // storage.
    explicit Backend(const QString& dataDir) : m_data(dataDir)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(ZENTU_BACKEND_EXECUTABLE),
                        {"serve", "--data", m_data, "--api-port", "0", "--storage-port", "0"});
    }
    // Asks the process to end, gives it five seconds, then kills it. The last wait collects the
    // ended process, as a QProcess must not be destroyed while it still runs; it returns at once
    // if the process is already gone.
    ~Backend()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

    // Waits up to 15 seconds for a non-empty endpoints.json. Content that does not parse gives an
    // empty object and so false as well.
    bool waitReady()
    {
        QFile file(m_data + QStringLiteral("/endpoints.json"));
        if (!waitUntil([&] { return file.exists() && file.size() > 0; }, 15000))
            return false;
        if (!file.open(QIODevice::ReadOnly))
            return false;
        m_endpoints = QJsonDocument::fromJson(file.readAll()).object();
        return !m_endpoints.isEmpty();
    }
    QString api() const { return m_endpoints.value(QStringLiteral("api")).toString(); }
    QString storage() const { return m_endpoints.value(QStringLiteral("storage")).toString(); }

    // Runs an admin command on the data folder; its standard output.
    QByteArray admin(QStringList args) const
    {
        // args is a copy, so the caller's list stays as it was. The command runs as a second
        // process on the same data folder as the serving one. Its exit code is not looked at;
        // callers check the output or the file it leaves.
        args << QStringLiteral("--data") << m_data;
        QProcess p;
        p.start(QStringLiteral(ZENTU_BACKEND_EXECUTABLE), args);
        p.waitForFinished(15000);
        return p.readAllStandardOutput();
    }

private:
    QString m_data;
    QProcess m_process;
    QJsonObject m_endpoints;
};

} // namespace

TEST(WholeTask, RunsFromTheTaskInfoAnswerToTheStatusRecord)
{
    TempHome home;
    TempDir data;
    FakeHost host;
    LogCapture log;
    Backend backend(data.path());
    ASSERT_TRUE(backend.waitReady());
    // These can be set once waitReady has read the addresses, and have to be in place before the
    // work starts.
    qputenv("ZENTU_COLLECT_LOG_API", backend.api().toUtf8());
    qputenv("ZENTU_COLLECT_UPLOAD_HOST", backend.storage().toUtf8());
    qputenv("ZENTU_COLLECT_DOWNLOAD_HOST", backend.storage().toUtf8());
    resetResumeStateForTests();
    // The same id must stand in the ticket and in the added task, or the task would belong to
    // another user.
    host.setUserId(4242);
    const QByteArray ticket = backend.admin({"ticket", "--uid", "4242"}).trimmed();
    host.setTicket(QString::fromUtf8(ticket).toStdWString());
    // The host's session: the facility signs every log API request as user 4242.
    HxHttpManager::setSession(backend.api(), [ticket] { return ticket; });
    // A local object clears the session on every way out, also when an ASSERT returns early.
    struct EndSession {
        ~EndSession() { HxHttpManager::setSession(QString(), nullptr); }
    } endSession;

    // The client's files: a log and a folder of session logs.
    const QString logDir = home.file(QStringLiteral("log"));
    QDir().mkpath(logDir + QStringLiteral("/sessions"));
    QByteArray big;
    // Spreads the numbers so that no two lines are equal: 0, 7919, 15838, and at i = 13 the
    // product 102947 wraps to 2944. The largest product, about 475 million, still fits an int. The
    // file comes to well over a megabyte.
    for (int i = 0; i < 60000; ++i)
        big += "line " + QByteArray::number(i * 7919 % 100003) + " of the client log\n";
    for (const auto& [name, bytes] : {std::pair<QString, QByteArray>{"client.log", big},
                                      std::pair<QString, QByteArray>{"sessions/s1.log", "one"}}) {
        QFile f(logDir + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QJsonObject added = QJsonDocument::fromJson(
        backend.admin({"task", "add", "--uid", "4242", "--json", "--file",
                       R"([{"type":"log","file":{"client.log":"","sessions":""}}])"})).object();
    const QString taskId = added.value(QStringLiteral("taskId")).toString();
    ASSERT_FALSE(taskId.isEmpty());

    CollectClock::setScaleForTests(1000); // the poll after 60 ms
    HostServices::setRoot(host.root());
    auto work = std::make_unique<ZentuCollectWork>();
    work->start(host.root());

    // Parses the text of the add calls and skips other operations. It reads the host's list anew
    // each time, since the wait below polls it.
    const auto statusRecords = [&] {
        QList<QJsonObject> out;
        for (const FakeHost::ReportCall& c : host.reportCalls()) {
            if (c.op == "add")
                out << QJsonDocument::fromJson(QByteArray::fromStdString(c.text)).object();
        }
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return !statusRecords().isEmpty(); }, 60000)) << log.texts().join('\n').toStdString();
    const QList<QJsonObject> records = statusRecords();
    ASSERT_EQ(records.size(), 1) << log.texts().join('\n').toStdString();
    EXPECT_EQ(records[0].value(QStringLiteral("taskId")).toString(), taskId);
    // The default of -1 keeps a missing status from passing as 0.
    EXPECT_EQ(records[0].value(QStringLiteral("status")).toInt(-1), 0);
    EXPECT_FALSE(work->isTaskRunning());

    // The back end holds the task as done, with the URL of the stored archive.
    const QJsonArray tasks = QJsonDocument::fromJson(backend.admin({"tasks", "--json"})).object().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(tasks.size(), 1);
    const QJsonObject done = tasks[0].toObject();
    EXPECT_EQ(done.value(QStringLiteral("state")).toString(), QStringLiteral("done"))
        << QJsonDocument(done).toJson().toStdString();
    const QString url = done.value(QStringLiteral("url")).toString();
    // Takes the part behind the last slash, which is the object's name in the storage and begins
    // with the task id.
    const QString name = url.section(QLatin1Char('/'), -1);
    ASSERT_TRUE(name.startsWith(taskId + QLatin1Char('_'))) << url.toStdString();
    EXPECT_TRUE(name.endsWith(QStringLiteral(".7z")));

    // The stored object is the zip archive of the two listed paths.
    const QString copy = home.file(QStringLiteral("stored.zip"));
    backend.admin({"get", name, "-o", copy});
    ASSERT_TRUE(QFileInfo::exists(copy));
    QProcess unzip;
    // testzip reads each member and checks its CRC; a failed assert makes the exit code non-zero.
    // The sorted names must be these two, relative to the log folder, with no entry for the
    // sessions folder itself.
    unzip.start(QStringLiteral("python3"),
                {"-c", "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                       "print('\\n'.join(sorted(i.filename for i in z.infolist())))",
                 copy});
    ASSERT_TRUE(unzip.waitForFinished(20000));
    ASSERT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(unzip.readAllStandardOutput()).trimmed(),
              QStringLiteral("client.log\nsessions/s1.log"));

    // The local archive went once the report was sent.
    EXPECT_TRUE(QDir(ZentuCollectWork::collectTempDir()).entryList(QDir::Files).isEmpty());
    // The work goes before the root it was started with is withdrawn.
    work.reset();
    HostServices::setRoot(nullptr);
    // Back to normal speed, so that later tests in the same process do not run on the fast clock.
    CollectClock::setScaleForTests(1.0);
}

#else

// Keeps the test's name in builds without the back end, where it shows as skipped and does not
// silently vanish.
TEST(WholeTask, RunsFromTheTaskInfoAnswerToTheStatusRecord)
{
    GTEST_SKIP() << "the back end (zentu-backend) is not part of this build";
}

#endif
