/*
 * Packs staged folders with ZipCompressor and checks the archives with other readers: readZip,
 * unzip, 7z, zipinfo and Python's zipfile. The expected entries come from listedNames, or from
 * names and bytes the test wrote itself. The fixture scales the compressor's pauses down to almost
 * nothing; the tests that interfere with a running job set the scale back to 1, pack on a
 * CompressThread and wait for the archive file to appear before they act. Result 0 is a good
 * archive, 1 an empty archive path, 2 no file to pack, 3 an archive that cannot be created, and 7
 * a packing that failed or was stopped and must leave no archive.
 */
#include "utils/zipcompressor.h"

#include "tempdir.h"
#include "utils/collectclock.h"
#include "utils/fileutil.h"
#include "ziptestutil.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The staging folder's files as its listing gives them, relative to it: the
// entries an archive of it holds, in their order.
bool listedNames(const QString& stage, QList<QString>* names)
{
    QList<std::string> listed;
    if (!ListFilesRecursive(stage.toStdString(), listed))
        return false;
    // The cut takes the folder and one slash, so stage must not end in a slash: with "/t/stage", 8
    // characters, mid(9) turns "/t/stage/dumps/x.dmp" into "dumps/x.dmp".
    for (const std::string& p : listed)
        names->append(QString::fromStdString(p).mid(stage.size() + 1));
    return true;
}

quint32 crcOf(const QByteArray& data)
{
    // The length is narrowed to zlib's 32-bit count, so data must stay below 4 GiB. Empty data
    // gives 0.
    return static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

class ZipCompressorTest : public ::testing::Test {
protected:
    void SetUp() override { CollectClock::setScaleForTests(1e9); }
    // The scale is set through a static call and outlives the fixture, so it goes back to 1 here,
    // also after a failed assertion.
    void TearDown() override { CollectClock::setScaleForTests(1); }

    int compress(const QString& folder, const QString& zip)
    {
        return compressor.CompressFolder(folder.toStdString(), zip.toStdString());
    }

    TempDir tmp;
    // Used for several calls within one test; pauseCount is expected to cover the latest
    // CompressFolder alone, as the pacing test compares it case by case.
    ZipCompressor compressor;
};

TEST_F(ZipCompressorTest, ArchiveAsAnIndependentReaderSeesIt)
{
    // Local time of the entries in a zone away from UTC.
    const QByteArray oldTz = qgetenv("TZ");
    // POSIX offsets count westwards, so XYZ-8 is eight hours ahead of UTC. Zip entries hold local
    // time, and a mix-up with UTC now shows as 28,800 seconds instead of passing unnoticed on a
    // machine that runs in UTC.
    qputenv("TZ", "XYZ-8");
    tzset();

    const QString stage = tmp.file("stage");
    const QByteArray log = QByteArray("line of the client log\n").repeated(5000);
    const QByteArray dump = noise(300000, 1);
    const QByteArray text = "y";
    writeFile(stage + "/a.log", log);
    writeFile(stage + "/dumps/x.dmp", dump);
    writeFile(stage + "/dumps/sub/y.txt", text);
    // Two of the three times are odd seconds, which the two-second steps of a DOS time cannot hold
    // exactly.
    setMtime(stage + "/a.log", 1700000001);
    setMtime(stage + "/dumps/x.dmp", 1600000000);
    setMtime(stage + "/dumps/sub/y.txt", 1500000003);

    // The suffix has no influence on the format: the content is read back as a zip.
    const QString zip = tmp.file("out.7z");
    ASSERT_EQ(compress(stage, zip), 0);

    QList<QString> expectedNames;
    ASSERT_TRUE(listedNames(stage, &expectedNames));

    const ZipArchiveInfo info = readZip(zip);
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    EXPECT_EQ(info.firstBad, QString());
    EXPECT_EQ(info.names(), expectedNames);
    // The order was compared with the listing; the literal names catch a mistake that the listing
    // and the archive share.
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
        // A name that is not in the const map gives empty data and time 0, so the checks below
        // fail for it.
        const Expected& x = expected[e.name];
        EXPECT_EQ(e.method, 8) << e.name.toStdString();
        EXPECT_EQ(e.crc, crcOf(x.data)) << e.name.toStdString();
        EXPECT_EQ(e.size, x.data.size()) << e.name.toStdString();
        // 1700000001 falls on second 21 of its minute and can only be stored as 20 or 22, hence
        // the tolerance.
        EXPECT_LE(qAbs(e.dosTime - x.mtime), 2) << e.name.toStdString();
        EXPECT_TRUE(e.extra.isEmpty()) << e.name.toStdString();
        EXPECT_TRUE(e.comment.isEmpty()) << e.name.toStdString();
        EXPECT_EQ(e.internalAttr, 0) << e.name.toStdString();
        EXPECT_EQ(e.externalAttr, 0u);
        // Bit 11 marks a name as UTF-8; plain ASCII names go without it.
        EXPECT_EQ(e.flags & 0x800, 0);
        EXPECT_EQ(unzipEntry(zip, e.name), x.data) << e.name.toStdString();
    }
    // The log is 23 x 5,000 = 115,000 bytes, so its entry must come out below 5,750. The listing's
    // index fits because the entries are in the same order.
    EXPECT_LT(info.entries[expectedNames.indexOf("a.log")].compressedSize, log.size() / 20);
    EXPECT_EQ(unzipTest(zip), 0);

    // Info-ZIP's own view of the headers: no extra fields, no comments.
    QProcess zipinfo;
    zipinfo.start(QStringLiteral("zipinfo"), {QStringLiteral("-v"), zip});
    ASSERT_TRUE(zipinfo.waitForFinished(30000));
    const QString details = QString::fromUtf8(zipinfo.readAllStandardOutput());
    EXPECT_TRUE(details.contains(QStringLiteral("There is no zipfile comment.")));
    // The verbose listing prints these phrases once per entry, so three entries give three
    // matches.
    EXPECT_EQ(details.count(QRegularExpression(QStringLiteral("length of extra field:\\s+0 bytes"))), 3);
    EXPECT_EQ(details.count(QStringLiteral("There is no file comment.")), 3);
    // Counted without its value as well, so that an entry with another method cannot hide beside
    // the three deflated ones.
    EXPECT_EQ(details.count(QStringLiteral("compression method:")), 3);
    EXPECT_EQ(details.count(QRegularExpression(QStringLiteral("compression method:\\s+deflated"))), 3);

    // A null array means TZ was not set at all, which differs from an empty value, so it is
    // removed again.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    // The C library keeps the zone it read last until tzset reads the variable again.
    tzset();
}

// Files of one folder listed on both sides of its sub-folders (the listing
// goes depth first), next to links to a file and a folder outside: every
// file comes out once, in listing order, with its own data; no link is
// followed.
TEST_F(ZipCompressorTest, NestedFoldersInListingOrderAndLinksNotFollowed)
{
    const QString stage = tmp.file("stage");
    QMap<QString, QByteArray> written;
    // Each file holds its own name, repeated once more than the file before it: f0.log is 6 x 50 =
    // 300 bytes, f1.log 6 x 51 = 306. Data that ends up under another name changes both the size
    // and the CRC.
    const auto put = [&](const QString& name) {
        const QByteArray data = name.toUtf8().repeated(50 + static_cast<int>(written.size()));
        writeFile(stage + "/" + name, data);
        written.insert(name, data);
    };
    for (int i = 0; i < 40; ++i)
        put(QStringLiteral("f%1.log").arg(i));
    for (const char* folder : {"a", "b", "c/deeper", "c/other"}) {
        for (int i = 0; i < 5; ++i)
            put(QStringLiteral("%1/g%2.log").arg(QLatin1String(folder)).arg(i));
    }
    // A folder without files gets no entry of its own; the size check below would show one.
    QDir().mkpath(stage + "/empty");
    writeFile(tmp.file("outside/secret.txt"), "outside");
    ASSERT_EQ(::symlink(tmp.file("outside/secret.txt").toUtf8().constData(), (stage + "/file-link").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(tmp.file("outside").toUtf8().constData(), (stage + "/b/folder-link").toUtf8().constData()), 0);

    const QString zip = tmp.file("out.zip");
    ASSERT_EQ(compress(stage, zip), 0);
    QList<QString> expectedNames;
    ASSERT_TRUE(listedNames(stage, &expectedNames));
    // 40 files at the top and 4 x 5 in the folders make 60. This also proves that the listing
    // itself leaves out both links, before it serves as the expected order.
    ASSERT_EQ(expectedNames.size(), written.size());

    const ZipArchiveInfo info = readZip(zip);
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    EXPECT_EQ(info.firstBad, QString());
    EXPECT_EQ(info.names(), expectedNames);
    for (const ZipEntryInfo& e : info.entries) {
        EXPECT_EQ(e.crc, crcOf(written.value(e.name))) << e.name.toStdString();
        EXPECT_EQ(e.size, written.value(e.name).size()) << e.name.toStdString();
    }
    QString output;
    EXPECT_EQ(unzipTest(zip, &output), 0) << output.toStdString();
    EXPECT_EQ(sevenZipTest(zip, &output), 0) << output.toStdString();
}

TEST_F(ZipCompressorTest, ResultCodes)
{
    writeFile(tmp.file("stage/a.txt"), "a");
    QDir().mkpath(tmp.file("empty/sub/deeper"));
    EXPECT_EQ(compress(tmp.file("stage"), QString()), 1);
    EXPECT_EQ(compress(tmp.file("missing"), tmp.file("a.zip")), 2);
    // Folders nested in each other without a file count as nothing to pack, the same as a missing
    // folder.
    EXPECT_EQ(compress(tmp.file("empty"), tmp.file("a.zip")), 2);
    EXPECT_EQ(compress(tmp.file("stage"), tmp.file("no/such/folder/a.zip")), 3);
    // Both failed calls above were given this path.
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
    // A slash at the end of the folder must not change the entry name, which stays relative to the
    // folder.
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
            // The flag is decided per entry: this name needs it while the ASCII name in the same
            // archive goes without.
            EXPECT_EQ(e.flags & 0x800, 0x800);
            EXPECT_EQ(e.size, 7);
        }
        EXPECT_TRUE(e.extra.isEmpty());
    }
    EXPECT_EQ(unzipTest(tmp.file("a.zip")), 0);
}

// All three readers accept the archive, with exactly these entry names.
void expectReadableWithNames(const QString& zip, const QSet<QString>& names)
{
    const ZipArchiveInfo info = readZip(zip);
    // A fatal failure in here ends this helper only; the calling test goes on.
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    EXPECT_EQ(info.firstBad, QString());
    const QList<QString> listed = info.names();
    // The sizes are compared too because a set swallows duplicates: two entries named a.log would
    // leave one member.
    EXPECT_EQ(listed.size(), names.size());
    EXPECT_EQ(QSet<QString>(listed.begin(), listed.end()), names);
    QString output;
    EXPECT_EQ(unzipTest(zip, &output), 0) << output.toStdString();
    EXPECT_EQ(sevenZipTest(zip, &output), 0) << output.toStdString();
}

// Past 65,534 entries the entry count no longer fits the plain end record.
TEST_F(ZipCompressorTest, SixtySixThousandEntriesGetTheZip64EndRecords)
{
    const QString stage = tmp.file("stage");
    QSet<QString> names;
    // 66 x 1,000 = 66,000 entries, more than a 16-bit count can hold; its highest value, 65,535,
    // is the mark that sends readers to the Zip64 record.
    for (int folder = 0; folder < 66; ++folder) {
        const QString sub = QStringLiteral("d%1").arg(folder);
        QDir().mkpath(stage + "/" + sub);
        for (int i = 0; i < 1000; ++i) {
            const QString name = sub + QStringLiteral("/f%1.txt").arg(i);
            // Closed at the end of each round, so the loop never holds more than one descriptor,
            // and the content is on disk before packing.
            QFile f(stage + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(name.toUtf8());
            names.insert(name);
        }
    }
    ASSERT_EQ(compress(stage, tmp.file("a.zip")), 0);
    expectReadableWithNames(tmp.file("a.zip"), names);
    // The file's content is its own name, so reading one from the last folder shows that its entry
    // still points at the right data.
    EXPECT_EQ(unzipEntry(tmp.file("a.zip"), "d65/f999.txt"), QByteArray("d65/f999.txt"));
}

// The UTF-8 flag only where the name is UTF-8; other bytes stay as they are.
TEST_F(ZipCompressorTest, Utf8FlagOnlyOnValidUtf8Names)
{
    struct Case {
        QByteArray name;
        bool flag;
    };
    // The three malformed names look like UTF-8 at first sight: a check for high bytes or lead
    // bytes alone would flag them wrongly.
    const QList<Case> cases{
        {"plain.txt", false},
        {"\xe6\x97\xa5\xe5\xbf\x97.txt", true},   // valid UTF-8
        {"latin1-\xe9t\xe9.txt", false},              // Latin-1 bytes
        {"overlong-\xc0\xaf.txt", false},             // overlong '/'
        {"surrogate-\xed\xa0\x80.txt", false},       // UTF-16 surrogate
        {"cut-\xe6\x97", false},                      // sequence cut at the end
    };
    const QByteArray stage = QFile::encodeName(tmp.file("stage"));
    ASSERT_EQ(::mkdir(stage.constData(), 0700), 0);
    for (const Case& c : cases) {
        // The path stays a byte array and goes straight to the system call, since a detour through
        // QString would not keep bytes that are not UTF-8.
        const QByteArray path = stage + "/" + c.name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << c.name.toStdString();
        // The content is the raw name, which lets the script below compare the two without knowing
        // the cases.
        ASSERT_EQ(::write(fd, c.name.constData(), static_cast<size_t>(c.name.size())), c.name.size());
        ::close(fd);
    }
    const QString zip = tmp.file("a.zip");
    ASSERT_EQ(compress(tmp.file("stage"), zip), 0);

    // The raw names and flags from the central directory, as bytes.
    QProcess python;
    // Python decodes a name as UTF-8 when the flag is set and as cp437 otherwise. Encoding it back
    // the same way gives the stored bytes, as cp437 has a character for each byte value. They are
    // printed in hex so that no odd byte can break the line.
    python.start("python3", {"-c", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        raw = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
        print(raw.hex(), i.flag_bits & 0x800, z.read(i) == raw)
)PY", zip});
    ASSERT_TRUE(python.waitForFinished(60000));
    // A failed assert in the script ends it with a non-zero code, and the reason is on its error
    // output.
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QMap<QByteArray, QByteArray> seen;
    // A line such as "706c61696e2e747874 0 True" is stored as plain.txt with "0 True". The empty
    // piece after the last line break does not have three parts and is skipped.
    for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3)
            seen.insert(QByteArray::fromHex(parts[0]), parts[1] + " " + parts[2]);
    }
    ASSERT_EQ(seen.size(), cases.size());
    // 0x800 is printed in decimal, 2048. A name that was changed on the way is not found and gives
    // an empty value, which matches neither text.
    for (const Case& c : cases)
        EXPECT_EQ(seen.value(c.name), QByteArray(c.flag ? "2048 True" : "0 True")) << c.name.toStdString();
    QString output;
    EXPECT_EQ(unzipTest(zip, &output), 0) << output.toStdString();
    EXPECT_EQ(sevenZipTest(zip, &output), 0) << output.toStdString();
}

// A '\' kept in a Linux name becomes '/' in the entry name; where that gives
// the name of another entry, the later one is numbered.
TEST_F(ZipCompressorTest, BackslashNamesThatClashAreNumbered)
{
    // The first two files both turn into top/coll/ide.log. The number the later one would get, ide
    // (2).log, is what the third file's name turns into, so numbering must also avoid names that
    // look numbered already.
    writeFile(tmp.file("stage/top/coll/ide.log"), "real folder");
    writeFile(tmp.file("stage/top/coll\\ide.log"), "backslash name");
    writeFile(tmp.file("stage/top/coll\\ide (2).log"), "numbered already");
    ASSERT_EQ(compress(tmp.file("stage"), tmp.file("a.zip")), 0);
    const ZipArchiveInfo info = readZip(tmp.file("a.zip"));
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    QMap<QString, QByteArray> contents;
    // Keyed by entry name, so two entries with one name would leave fewer than three in the map.
    for (const ZipEntryInfo& e : info.entries)
        contents.insert(e.name, unzipEntry(tmp.file("a.zip"), e.name));
    // Which name comes first depends on the listing order; the set of
    // names and contents does not.
    EXPECT_EQ(contents.size(), 3);
    EXPECT_EQ(QSet<QByteArray>(contents.begin(), contents.end()),
              (QSet<QByteArray>{"real folder", "backslash name", "numbered already"}));
    const QList<QString> names = contents.keys();
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 3);
    for (const QString& name : names)
        EXPECT_TRUE(name.startsWith("top/coll/ide")) << name.toStdString();
    expectReadableWithNames(tmp.file("a.zip"), QSet<QString>(names.begin(), names.end()));
}

// A 10 ms pause after each read of up to 1 MiB and after each written piece
// of up to 128 KiB, for every file on its own: a small file costs two pauses,
// an empty one none.
TEST_F(ZipCompressorTest, PacingPausesAfterEveryReadAndPieceOfEachFile)
{
    struct Case {
        const char* name;
        QList<qint64> sizes;
        unsigned long long pauses;
    };
    // The first file has 2,397,152 bytes: reads of 1 MiB, 1 MiB and 300,000 bytes make 3 pauses,
    // and 16 full pieces plus 3 for the rest make 19. A file of exactly 1 MiB costs 1 + 8, so
    // finding the end of the file adds no pause.
    const QList<Case> cases{
        {"one big file", {2 * 1048576 + 300000}, 3u + 19u},
        {"exact units", {1048576}, 1u + 8u},
        {"a byte and nothing", {1, 0}, 1u + 1u},
        {"100 KiB", {100 * 1024}, 1u + 1u},
        {"1,000 files of 4 KiB", QList<qint64>(1000, 4096), 2000u},
        {"big and small", {2 * 1048576 + 300000, 1, 0}, 22u + 2u},
    };
    for (const Case& c : cases) {
        // A new folder for each case, or the files of the case before would be packed and counted
        // too.
        TempDir stage;
        for (int i = 0; i < c.sizes.size(); ++i)
            writeFile(stage.file(QStringLiteral("f%1.bin").arg(i)), noise(c.sizes[i], static_cast<quint32>(i)));
        // The archive path is the same each time, so from the second case on an existing archive
        // is replaced.
        ASSERT_EQ(compress(stage.path(), tmp.file("a.zip")), 0) << c.name;
        EXPECT_EQ(compressor.pauseCount(), c.pauses) << c.name;
        EXPECT_EQ(readZip(tmp.file("a.zip")).firstBad, QString()) << c.name;
    }
}

// Entries deflated whole (libdeflate) and streamed (zlib) are the same zip
// format: every reader accepts them with the bytes of the files, at the
// same pace, and both compress like zip's default level.
TEST_F(ZipCompressorTest, WholeAndStreamedEntriesReadAlikeByThreeReaders)
{
    const qint64 limit = 256 * 1024;
    // 53 x 12,000 = 636,000 bytes, enough to cut both text files around the 262,144-byte limit
    // from it.
    const QByteArray text = QByteArray("2024-05-01 12:00:00.000 [INFO] request done in 12 ms\n").repeated(12000);
    struct File {
        const char* name;
        QByteArray data;
    };
    const QList<File> files{
        {"empty.log", QByteArray()},
        {"one.txt", "1"},
        {"text-at-limit.log", text.left(limit)},
        {"text-over-limit.log", text.left(limit + 1)},
        {"text-big.log", text},
        {"noise-at-limit.dmp", noise(limit, 11)},
        {"noise-over-limit.dmp", noise(limit + 1, 12)},
    };
    TempDir stage;
    for (const File& f : files)
        writeFile(stage.file(f.name), f.data);
    unsigned long long pauses = 0;
    // The first pass fills this and the later ones are compared with it. An entry of 262,144
    // compressed bytes may differ by 13,107 + 16; the fixed 16 bytes give room to tiny files,
    // where a twentieth is nothing.
    QMap<QString, qint64> compressed;
    // Only the empty file is within a limit of 0, the middle value falls between the files of
    // 262,144 and 262,145 bytes, and 64 MiB is above every file here.
    for (const qint64 wholeMax : {qint64(0), limit, qint64(64) * 1048576}) {
        SCOPED_TRACE(wholeMax);
        ZipCompressor packer(wholeMax);
        const QString zip = tmp.file(QStringLiteral("w%1.zip").arg(wholeMax));
        ASSERT_EQ(packer.CompressFolder(stage.path().toStdString(), zip.toStdString()), 0);
        QSet<QString> names;
        for (const File& f : files)
            names.insert(f.name);
        expectReadableWithNames(zip, names);
        const ZipArchiveInfo info = readZip(zip);
        for (const ZipEntryInfo& e : info.entries) {
            const QByteArray data = std::find_if(files.begin(), files.end(), [&](const File& f) {
                                        return e.name == f.name;
                                    })->data;
            EXPECT_EQ(e.method, 8) << e.name.toStdString();
            EXPECT_EQ(e.size, data.size()) << e.name.toStdString();
            EXPECT_EQ(e.crc, crcOf(data)) << e.name.toStdString();
            EXPECT_EQ(unzipEntry(zip, e.name), data) << e.name.toStdString();
            // With bit 3 clear, the CRC and sizes stand in the local header, for streamed entries
            // as well, although these are only known once the data is deflated.
            EXPECT_EQ(e.flags & 0x8, 0) << "no data descriptor";
            EXPECT_TRUE(e.extra.isEmpty());
            // Within a few per cent of zlib's level 6 (streamed) either way.
            if (compressed.contains(e.name))
                EXPECT_LE(qAbs(e.compressedSize - compressed[e.name]), compressed[e.name] / 20 + 16)
                    << e.name.toStdString();
            else
                compressed.insert(e.name, e.compressedSize);
        }
        // 0 stands for not set yet; the files with data make the first pass count more than that.
        if (pauses == 0)
            pauses = packer.pauseCount();
        EXPECT_EQ(packer.pauseCount(), pauses) << "the pace does not depend on the path";
    }
}

// Runs CompressFolder on a thread of its own, as the packaging job does.
class CompressThread : public QThread {
public:
    CompressThread(const QString& folder, const QString& zip) : m_folder(folder), m_zip(zip) {}
    // Differs from every code checked here, so a job that never finished cannot pass for one that
    // did. Read it only after wait has returned.
    int result = -100;

protected:
    void run() override
    {
        // The compressor is given no handle to the thread. It runs on it, which is how a
        // requestInterruption on the CompressThread can reach it.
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
    // 6 MiB take about 540 ms of pauses, so after 100 ms the job is still reading.
    QThread::msleep(100);
    // The file now ends before the place the job has reached, so it can no longer deliver the size
    // it had at the start.
    QFile::resize(tmp.file("stage/growing.log"), 1000);
    ASSERT_TRUE(job.wait(10000));
    EXPECT_EQ(job.result, 7);
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
}

TEST_F(ZipCompressorTest, WriteFailureIsReported)
{
    // Staged before the limit is set, as the file itself is larger than the limit allows.
    writeFile(tmp.file("stage/a.bin"), noise(2 * 1048576, 4));
    // Writes past 256 KiB fail (EFBIG) for this process.
    std::signal(SIGXFSZ, SIG_IGN);
    // Ignoring the signal matters because its default action would end the whole test process
    // instead of letting the write return an error.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered, which allows it to be raised again afterwards without
    // special rights.
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept in a variable so that the old limit is back before any check writes its output.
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
    // About 1.65 s of pauses are left when the stop is requested, so ending within a second shows
    // that the job did not simply run to its end.
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(job.result, 7);
    EXPECT_FALSE(QFileInfo::exists(tmp.file("a.zip")));
}

} // namespace
