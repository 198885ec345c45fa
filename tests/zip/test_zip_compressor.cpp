#include "utils/zipcompressor.h"

#include "tempdir.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "ziptestutil.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <zlib.h>

#include <csignal>
#include <ctime>

#include <sys/resource.h>

namespace {

quint32 crcOf(const QByteArray& data)
{
    return static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

class ZipCompressorTest : public ::testing::Test {
protected:
    void SetUp() override { CollectClock::setScaleForTests(1e9); }
    void TearDown() override { CollectClock::setScaleForTests(1); }

    int compress(const QString& folder, const QString& zip)
    {
        return compressor.CompressFolder(folder.toStdString(), zip.toStdString());
    }

    TempDir tmp;
    ZipCompressor compressor;
};

TEST_F(ZipCompressorTest, ArchiveAsAnIndependentReaderSeesIt)
{
    // Local time of the entries in a zone away from UTC.
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "XYZ-8");
    tzset();

    const QString stage = tmp.file("stage");
    const QByteArray log = QByteArray("line of the client log\n").repeated(5000);
    const QByteArray dump = noise(300000, 1);
    const QByteArray text = "y";
    writeFile(stage + "/a.log", log);
    writeFile(stage + "/dumps/x.dmp", dump);
    writeFile(stage + "/dumps/sub/y.txt", text);
    setMtime(stage + "/a.log", 1700000001);
    setMtime(stage + "/dumps/x.dmp", 1600000000);
    setMtime(stage + "/dumps/sub/y.txt", 1500000003);

    const QString zip = tmp.file("out.7z");
    ASSERT_EQ(compress(stage, zip), 0);

    QList<std::string> listed;
    ASSERT_TRUE(ListFilesRecursive(stage.toStdString(), listed));
    QList<QString> expectedNames;
    for (const std::string& p : listed)
        expectedNames.append(QString::fromStdString(p).mid(stage.size() + 1));

    const ZipArchiveInfo info = readZip(zip);
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    EXPECT_EQ(info.firstBad, QString());
    EXPECT_EQ(info.names(), expectedNames);
    EXPECT_EQ(QSet<QString>(expectedNames.begin(), expectedNames.end()),
              (QSet<QString>{"a.log", "dumps/x.dmp", "dumps/sub/y.txt"}));
    EXPECT_TRUE(info.comment.isEmpty());

    struct Expected {
        QByteArray data;
        qint64 mtime;
    };
    const QMap<QString, Expected> expected{
        {"a.log", {log, 1700000001}}, {"dumps/x.dmp", {dump, 1600000000}}, {"dumps/sub/y.txt", {text, 1500000003}}};
    for (const ZipEntryInfo& e : info.entries) {
        const Expected& x = expected[e.name];
        EXPECT_EQ(e.method, 8) << e.name.toStdString();
        EXPECT_EQ(e.crc, crcOf(x.data)) << e.name.toStdString();
        EXPECT_EQ(e.size, x.data.size()) << e.name.toStdString();
        EXPECT_LE(qAbs(e.dosTime - x.mtime), 2) << e.name.toStdString();
        EXPECT_TRUE(e.extra.isEmpty()) << e.name.toStdString();
        EXPECT_TRUE(e.comment.isEmpty()) << e.name.toStdString();
        // The attributes are given as 0; the zip writer itself marks an
        // entry that zlib found to be text with bit 0.
        EXPECT_EQ(e.internalAttr & ~1, 0);
        EXPECT_EQ(e.internalAttr, e.name == "dumps/x.dmp" ? 0 : 1) << e.name.toStdString();
        EXPECT_EQ(e.externalAttr, 0u);
        EXPECT_EQ(e.flags & 0x800, 0);
        EXPECT_EQ(unzipEntry(zip, e.name), x.data) << e.name.toStdString();
    }
    EXPECT_LT(info.entries[expectedNames.indexOf("a.log")].compressedSize, log.size() / 20);
    EXPECT_EQ(unzipTest(zip), 0);

    // Info-ZIP's own view of the headers: no extra fields, no comments.
    QProcess zipinfo;
    zipinfo.start(QStringLiteral("zipinfo"), {QStringLiteral("-v"), zip});
    ASSERT_TRUE(zipinfo.waitForFinished(30000));
    const QString details = QString::fromUtf8(zipinfo.readAllStandardOutput());
    EXPECT_TRUE(details.contains(QStringLiteral("There is no zipfile comment.")));
    EXPECT_EQ(details.count(QRegularExpression(QStringLiteral("length of extra field:\\s+0 bytes"))), 3);
    EXPECT_EQ(details.count(QStringLiteral("There is no file comment.")), 3);
    EXPECT_EQ(details.count(QStringLiteral("compression method:")), 3);
    EXPECT_EQ(details.count(QRegularExpression(QStringLiteral("compression method:\\s+deflated"))), 3);

    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST_F(ZipCompressorTest, ResultCodes)
{
    writeFile(tmp.file("stage/a.txt"), "a");
    QDir().mkpath(tmp.file("empty/sub/deeper"));
    EXPECT_EQ(compress(tmp.file("stage"), QString()), 1);
    EXPECT_EQ(compress(tmp.file("missing"), tmp.file("a.zip")), 2);
    EXPECT_EQ(compress(tmp.file("empty"), tmp.file("a.zip")), 2);
    EXPECT_EQ(compress(tmp.file("stage"), tmp.file("no/such/folder/a.zip")), 3);
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
    EXPECT_EQ(compress(tmp.file("stage/"), tmp.file("b.zip")), 0);
    EXPECT_EQ(readZip(tmp.file("b.zip")).names(), QList<QString>{"a.txt"});
}

TEST_F(ZipCompressorTest, EmptyFileAndUtf8Name)
{
    writeFile(tmp.file("stage/empty.log"), QByteArray());
    writeFile(tmp.file("stage/日志.txt"), "unicode");
    ASSERT_EQ(compress(tmp.file("stage"), tmp.file("a.zip")), 0);
    const ZipArchiveInfo info = readZip(tmp.file("a.zip"));
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    ASSERT_EQ(info.entries.size(), 2);
    for (const ZipEntryInfo& e : info.entries) {
        if (e.name == "empty.log") {
            EXPECT_EQ(e.size, 0);
            EXPECT_EQ(e.flags & 0x800, 0);
        } else {
            EXPECT_EQ(e.name, QStringLiteral("日志.txt"));
            EXPECT_EQ(e.flags & 0x800, 0x800);
            EXPECT_EQ(e.size, 7);
        }
        EXPECT_TRUE(e.extra.isEmpty());
    }
    EXPECT_EQ(unzipTest(tmp.file("a.zip")), 0);
}

// A 10 ms pause after each read of up to 1 MiB and after each write of up
// to 128 KiB.
TEST_F(ZipCompressorTest, PacingCountsReadsAndWrites)
{
    writeFile(tmp.file("stage/big.bin"), noise(2 * 1048576 + 300000, 2)); // 3 reads, 8 + 8 + 3 writes
    writeFile(tmp.file("stage/small.txt"), "s");                         // 1 read, 1 write
    writeFile(tmp.file("stage/empty.txt"), QByteArray());                 // nothing
    ASSERT_EQ(compress(tmp.file("stage"), tmp.file("a.zip")), 0);
    EXPECT_EQ(compressor.pauseCount(), 3u + 19u + 2u);
    EXPECT_EQ(readZip(tmp.file("a.zip")).firstBad, QString());
}

// Runs CompressFolder on a thread of its own, as the packaging job does.
class CompressThread : public QThread {
public:
    CompressThread(const QString& folder, const QString& zip) : m_folder(folder), m_zip(zip) {}
    int result = -100;

protected:
    void run() override
    {
        ZipCompressor compressor;
        result = compressor.CompressFolder(m_folder.toStdString(), m_zip.toStdString());
    }

private:
    QString m_folder;
    QString m_zip;
};

TEST_F(ZipCompressorTest, FileShrinkingWhileReadIsNotAGoodArchive)
{
    CollectClock::setScaleForTests(1); // real pauses: about 90 ms per MiB
    writeFile(tmp.file("stage/growing.log"), noise(6 * 1048576, 3));
    CompressThread job(tmp.file("stage"), tmp.file("a.zip"));
    job.start();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(tmp.file("a.zip")); }, 5000));
    QThread::msleep(100);
    QFile::resize(tmp.file("stage/growing.log"), 1000);
    ASSERT_TRUE(job.wait(10000));
    EXPECT_EQ(job.result, 7);
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
}

TEST_F(ZipCompressorTest, WriteFailureIsReported)
{
    writeFile(tmp.file("stage/a.bin"), noise(2 * 1048576, 4));
    // Writes past 256 KiB fail (EFBIG) for this process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = compress(tmp.file("stage"), tmp.file("a.zip"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
}

TEST_F(ZipCompressorTest, StopRequestEndsBetweenChunks)
{
    CollectClock::setScaleForTests(1);
    writeFile(tmp.file("stage/a.bin"), noise(20 * 1048576, 5)); // about 1.8 s of pauses
    CompressThread job(tmp.file("stage"), tmp.file("a.zip"));
    job.start();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(tmp.file("a.zip")); }, 5000));
    QThread::msleep(150);
    QElapsedTimer timer;
    timer.start();
    job.requestInterruption();
    ASSERT_TRUE(job.wait(5000));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(job.result, 7);
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
}

} // namespace
