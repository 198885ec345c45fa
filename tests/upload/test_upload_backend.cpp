// Whole uploads against the real back end (zentu-backend) on loopback: the
// stored object must be the archive byte for byte, a resume after a stop in
// mid-upload sends only what is missing, and tokens that expire mid-upload
// are replaced.

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/prctl.h>

#include "fakehost.h"
#include "hostservices.h"
#include "logcapture.h"
#include "resumestate.h"
#include "tempdir.h"
#include "upload/arkoupload.h"
#include "uploadtestutil.h"
#include "utils/collectclock.h"

namespace {

constexpr qint64 kPart = 2097152;
constexpr std::uint64_t kUid = 4242;

#ifdef ZENTU_BACKEND_EXECUTABLE
const char* const kBackend = ZENTU_BACKEND_EXECUTABLE;
#else
const char* const kBackend = nullptr;
#endif

class BackendUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kBackend)
            GTEST_SKIP() << "the back end is not part of this build";
        ASSERT_TRUE(startBackend());
        qputenv("ZENTU_COLLECT_LOG_API", m_api.toUtf8());
        qputenv("ZENTU_COLLECT_UPLOAD_HOST", m_storage.toUtf8());
        qputenv("ZENTU_COLLECT_DOWNLOAD_HOST", m_storage.toUtf8());
        qunsetenv("ZENTU_COLLECT_STORAGE_SCHEME");
        resetResumeStateForTests();
        fake.setUserId(kUid);
        fake.setTicket(makeTicket().toStdWString());
        HostServices::setRoot(fake.root());
        CollectClock::advanceForTests(301 * 1000);
    }

    void TearDown() override
    {
        HostServices::setRoot(nullptr);
        resetResumeStateForTests();
        qunsetenv("ZENTU_COLLECT_LOG_API");
        qunsetenv("ZENTU_COLLECT_UPLOAD_HOST");
        qunsetenv("ZENTU_COLLECT_DOWNLOAD_HOST");
        // Killed rather than asked to stop: a clean stop waits for the idle
        // keep-alive connections of the test's HTTP clients, which only adds
        // time here.
        if (m_backend.state() != QProcess::NotRunning) {
            m_backend.kill();
            m_backend.waitForFinished(5000);
        }
    }

    virtual QStringList extraServeArguments() const { return {}; }

    bool startBackend()
    {
        m_backend.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The back end goes with the test process, even when that one dies.
        m_backend.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_backend.start(QString::fromUtf8(kBackend),
                        QStringList{"serve", "--data", data.path(), "--api-port", "0",
                                    "--storage-port", "0"} +
                            extraServeArguments());
        if (!m_backend.waitForStarted(5000))
            return false;
        const QString endpoints = data.file("endpoints.json");
        return waitUntil(
            [&] {
                QFile file(endpoints);
                if (!file.open(QIODevice::ReadOnly))
                    return false;
                const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
                m_api = root.value("api").toString();
                m_storage = root.value("storage").toString();
                return !m_api.isEmpty() && !m_storage.isEmpty();
            },
            10000);
    }

    // "<uid>.<expiry>.<hex HMAC-SHA256(secret, "<uid>.<expiry>")>", signed
    // with the back end's secret as the host client signs it.
    QString makeTicket() const
    {
        QFile secretFile(data.file("login-secret"));
        EXPECT_TRUE(secretFile.open(QIODevice::ReadOnly));
        const QByteArray secret = QByteArray::fromHex(secretFile.readAll().trimmed());
        EXPECT_EQ(secret.size(), 32);
        const QByteArray message =
            QByteArray::number(static_cast<qulonglong>(kUid)) + '.' +
            QByteArray::number(QDateTime::currentSecsSinceEpoch() + 600);
        return QString::fromLatin1(
            message + '.' +
            QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256).toHex());
    }

    // Runs an admin command of the back end; true when it exits with 0.
    bool admin(const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QString::fromUtf8(kBackend), arguments + QStringList{"--data", data.path()});
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // The stored object's SHA-256, read back through the back end.
    QString storedSha256(const QString& name) const
    {
        const QString copy = work.file("stored-" + name);
        if (!admin({"get", name, "-o", copy}))
            return QString();
        return sha256OfFile(copy);
    }

    std::unique_ptr<ArkoUpload> makeUpload()
    {
        auto upload = std::make_unique<ArkoUpload>();
        QObject::connect(upload.get(), &ArkoUpload::signalArkoUploadFinished, upload.get(),
                         [this](const QString&, const QString& url) { finishedUrls.append(url); });
        return upload;
    }

    // Parts whose result reached the upload, in order of sending.
    QList<int> sentParts() const
    {
        QList<int> parts;
        static const QRegularExpression line(
            QStringLiteral("^uploadZoneData m_file=\\[.*\\], m_partNumber=\\[(\\d+)\\]$"));
        for (const QString& text : logs.textsOf("ArkoUpload::uploadZoneData")) {
            const auto match = line.match(text);
            if (match.hasMatch())
                parts.append(match.captured(1).toInt());
        }
        return parts;
    }

    QString expectedUrl(const QString& name) const { return "http://" + m_storage + "/" + name; }

    TempHome home;
    TempDir data;
    TempDir work;
    FakeHost fake;
    LogCapture logs;
    QStringList finishedUrls;
    QProcess m_backend;
    QString m_api;
    QString m_storage;
};

class WholeUploadTest : public BackendUploadTest, public ::testing::WithParamInterface<qint64> {};

TEST_P(WholeUploadTest, StoredObjectIsTheArchive)
{
    const QString name = QStringLiteral("%1_task-%2_1.7z").arg(kUid).arg(GetParam());
    const QString file = work.file(name);
    ASSERT_TRUE(writePatternFile(file, GetParam()));
    auto upload = makeUpload();

    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !finishedUrls.isEmpty(); }, 60000));

    EXPECT_FALSE(upload->isWorking());
    EXPECT_EQ(finishedUrls, QStringList{expectedUrl(name)});
    EXPECT_EQ(storedSha256(name), sha256OfFile(file));
    EXPECT_EQ(logs.count("ZoneUploadThread upload file result=[0]"),
              static_cast<int>((GetParam() + kPart - 1) / kPart));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeUploadTest, ::testing::Values(5000000, 2 * kPart),
                         [](const auto& info) { return std::to_string(info.param) + "bytes"; });

TEST_F(BackendUploadTest, ResumeAfterAStopSendsOnlyTheMissingParts)
{
    const QString name = QStringLiteral("%1_resume_1.7z").arg(kUid);
    const QString file = work.file(name);
    ASSERT_TRUE(writePatternFile(file, 5 * kPart + 1000)); // parts 0..5

    auto first = makeUpload();
    ZoneUploadThread* thread = first->findChild<ZoneUploadThread*>();
    ASSERT_NE(thread, nullptr);
    int stored = 0;
    // Stops the first run once three parts are stored and the fourth is on
    // its way, as a client shutting down in mid-upload would.
    QObject::connect(thread, &ZoneUploadThread::signalZoneUploadResult, first.get(),
                     [&](int result, int) {
                         if (result == 0 && ++stored == 3)
                             first->stop();
                     });
    ASSERT_TRUE(first->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !first->isWorking(); }, 60000));
    EXPECT_TRUE(finishedUrls.isEmpty());
    first.reset();
    const QList<int> firstParts = sentParts();
    ASSERT_GE(firstParts.size(), 4);
    EXPECT_EQ(firstParts.mid(0, 4), (QList<int>{0, 1, 2, 3}));

    logs.clear();
    auto second = makeUpload();
    ASSERT_TRUE(second->startUpload(file, true));
    ASSERT_TRUE(waitUntil([&] { return !finishedUrls.isEmpty(); }, 60000));

    EXPECT_TRUE(logs.contains("queryFileIsUpload m_file=[" + file + "]"));
    EXPECT_TRUE(logs.contains("queryZoneNumber m_file=[" + file + "]"));
    EXPECT_FALSE(logs.contains("initZoneUpload m_file=[" + file + "]"));
    const QList<int> secondParts = sentParts();
    ASSERT_FALSE(secondParts.isEmpty());
    // Part 3 may or may not have been stored before the stop took effect.
    EXPECT_GE(secondParts.front(), 3);
    EXPECT_LE(secondParts.front(), 4);
    EXPECT_EQ(secondParts.back(), 6); // the check before completing
    EXPECT_LT(logs.count("ZoneUploadThread upload file result=[0]"), 6);
    EXPECT_EQ(finishedUrls, QStringList{expectedUrl(name)});
    EXPECT_EQ(storedSha256(name), sha256OfFile(file));
}

TEST_F(BackendUploadTest, ResumeOfAStoredArchiveSendsNothing)
{
    const QString name = QStringLiteral("%1_again_1.7z").arg(kUid);
    const QString file = work.file(name);
    ASSERT_TRUE(writePatternFile(file, 3000000));
    auto first = makeUpload();
    ASSERT_TRUE(first->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !finishedUrls.isEmpty(); }, 60000));

    logs.clear();
    auto second = makeUpload();
    ASSERT_TRUE(second->startUpload(file, true));
    ASSERT_TRUE(waitUntil([&] { return finishedUrls.size() == 2; }, 60000));
    EXPECT_FALSE(second->isWorking());
    EXPECT_TRUE(sentParts().isEmpty());
    EXPECT_FALSE(logs.containsSubstring("ZoneUploadThread"));
}

// Tokens that live two seconds.
class ShortTokenBackendTest : public BackendUploadTest {
protected:
    QStringList extraServeArguments() const override { return {"--token-ttl", "2"}; }
};

TEST_F(ShortTokenBackendTest, TokensExpiredInMidUploadAreReplaced)
{
    const QString name = QStringLiteral("%1_expire_1.7z").arg(kUid);
    const QString file = work.file(name);
    ASSERT_TRUE(writePatternFile(file, 4 * kPart + 10)); // parts 0..4

    auto upload = makeUpload();
    ZoneUploadThread* thread = upload->findChild<ZoneUploadThread*>();
    ASSERT_NE(thread, nullptr);
    // Every result moves the clock past the token throttle, so each refusal
    // may fetch a new token.
    QObject::connect(thread, &ZoneUploadThread::signalZoneUploadResult, upload.get(),
                     [&](int, int) { CollectClock::advanceForTests(301 * 1000); });
    // The second part takes until the token has expired, as on a slow link:
    // the part after it goes out with the expired token.
    ASSERT_TRUE(admin({"fault", "--kind", "part", "--stall", "1"}));
    ASSERT_TRUE(admin({"fault", "--kind", "part", "--stall", "2500"}));
    ASSERT_TRUE(upload->startUpload(file, false));
    ASSERT_TRUE(waitUntil([&] { return !finishedUrls.isEmpty(); }, 60000));

    EXPECT_TRUE(logs.contains("ZoneUploadThread upload file result=[3]"));
    EXPECT_TRUE(logs.contains("getTicketForToken: uploadZoneData, force: false"));
    EXPECT_TRUE(logs.contains("doGetTicket: 2"));
    EXPECT_EQ(storedSha256(name), sha256OfFile(file));
}

} // namespace
