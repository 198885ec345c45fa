/*
 * Checks archives whose sizes or offsets pass 4 GiB, the most a plain zip field of 32 bits can
 * hold. One test sends a sparse file through ZentuZipThread and is quick and small on disk; the
 * other packs real noise with ZipCompressor directly and is disabled by default. Both skip when
 * the temporary folder lacks the room, and both set the pause scale to almost nothing for the
 * packing and back to 1 after it.
 */
#include "zentuzipthread.h"

#include "tempdir.h"
#include "utils/collectclock.h"
#include "utils/zipcompressor.h"
#include "ziptestutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The LL suffixes make the product 64-bit; in int it would overflow. The value is 4,831,838,208.
constexpr qint64 kBigSize = 4LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024; // 4.5 GiB

// A sparse file of kBigSize bytes with a few marks of data in it; false
// when the file system cannot hold it cheaply.
bool makeSparse(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // ftruncate sets the length without writing data. The second mark lies at 4 GiB + 17, so an
    // offset cut to 32 bits would land on byte 17 instead.
    bool ok = ::ftruncate(fd, kBigSize) == 0 && ::pwrite(fd, "head", 4, 0) == 4 &&
              ::pwrite(fd, "past4GiB", 8, 4LL * 1024 * 1024 * 1024 + 17) == 8 &&
              ::pwrite(fd, "tail", 4, kBigSize - 4) == 4;
    struct stat st;
    // st_blocks counts units of 512 bytes whatever the block size. Less than 64 MiB in use means
    // the holes were kept as holes.
    ok = ok && ::fstat(fd, &st) == 0 && static_cast<qint64>(st.st_blocks) * 512 < 64LL * 1024 * 1024;
    ::close(fd);
    return ok;
}

bool roomFor(const QString& folder, qint64 bytes)
{
    struct statvfs vfs;
    // A folder that cannot be queried counts as having no room.
    return ::statvfs(QFile::encodeName(folder).constData(), &vfs) == 0 &&
           static_cast<qint64>(vfs.f_bavail) * static_cast<qint64>(vfs.f_frsize) > bytes;
}

// A file of 4 GiB and more gets the Zip64 extensions; the small entry beside
// it stays an ordinary one.
TEST(ZipLarge, FileOverFourGiBUsesZip64)
{
    TempHome home;
    TempDir src;
    // The file is nearly all zeros, which deflate shrinks by about 1,000 to 1, so the archive
    // needs only some 5 MB.
    if (!roomFor(src.path(), 256LL * 1024 * 1024) || !roomFor(home.path(), 256LL * 1024 * 1024))
        GTEST_SKIP() << "not enough room in the temporary folder";
    if (!makeSparse(src.file("huge.dmp")))
        GTEST_SKIP() << "the temporary file system makes no sparse files";
    writeFile(src.file("after.log"), "after the big one");

    CollectClock::setScaleForTests(1e9);
    ZentuZipThread thread;
    QList<int> results;
    // With the thread object as context, the slot runs through the event loop of the test's own
    // thread, so results needs no lock.
    QObject::connect(&thread, &ZentuZipThread::signalZipResult, &thread,
                     [&](const QString&, int result) { results.append(result); });
    const QString zip = home.file("huge.7z");
    // A size limit of 0 means no limit.
    thread.startZip({src.file("huge.dmp"), src.file("after.log")}, zip, 0);
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }, 280000));
    CollectClock::setScaleForTests(1);
    ASSERT_EQ(results, QList<int>{0});

    const ZipArchiveInfo info = readZip(zip, false);
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    ASSERT_EQ(info.entries.size(), 2);
    for (const ZipEntryInfo& e : info.entries) {
        if (e.name == "huge.dmp") {
            EXPECT_EQ(e.size, kBigSize);
            // Zip64 extended information: header id 0x0001.
            ASSERT_GE(e.extra.size(), 4);
            // The id is stored low byte first.
            EXPECT_EQ(static_cast<unsigned char>(e.extra[0]), 1);
            EXPECT_EQ(static_cast<unsigned char>(e.extra[1]), 0);
        } else {
            EXPECT_EQ(e.name, "after.log");
            EXPECT_TRUE(e.extra.isEmpty());
        }
    }
    QString output;
    EXPECT_EQ(unzipTest(zip, &output), 0) << output.toStdString();
}

// Incompressible data past 4 GiB: the offsets of the entries behind it and
// of the central directory need Zip64 too. Takes minutes and 9 GiB of disk;
// run by hand with --gtest_also_run_disabled_tests.
TEST(ZipLarge, DISABLED_ArchiveOffsetsPastFourGiB)
{
    TempDir src;
    // The noise and its archive take about 4.06 GiB each, as noise does not shrink.
    if (!roomFor(src.path(), 10LL * 1024 * 1024 * 1024))
        GTEST_SKIP() << "not enough room in the temporary folder";
    const qint64 size = 4LL * 1024 * 1024 * 1024 + 64LL * 1024 * 1024;
    {
        // The inner block closes the file, so all data is written out before packing starts.
        QFile f(src.file("stage/big/noise.bin"));
        QDir().mkpath(src.file("stage/big"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const qint64 block = 64LL * 1024 * 1024;
        // The size is exactly 65 blocks. Each is made from its own number, 0 to 64, with only one
        // in memory at a time.
        for (qint64 done = 0; done < size; done += block)
            ASSERT_EQ(f.write(noise(block, static_cast<quint32>(done / block))), block);
    }
    // Small entries packed after the noise start at offsets beyond 4 GiB.
    for (const char* name : {"a.log", "m.log", "z.log", "big/after.log"})
        writeFile(src.file(QStringLiteral("stage/") + QLatin1String(name)), name);

    CollectClock::setScaleForTests(1e9);
    ZipCompressor compressor;
    const QString zip = src.file("offsets.zip");
    ASSERT_EQ(compressor.CompressFolder(src.file("stage").toStdString(), zip.toStdString()), 0);
    CollectClock::setScaleForTests(1);
    // The archive no longer needs its source, and removing it frees 4 GiB before the readers run.
    QFile::remove(src.file("stage/big/noise.bin"));
    EXPECT_GT(fileSize(zip), 4LL * 1024 * 1024 * 1024);

    const ZipArchiveInfo info = readZip(zip, false);
    ASSERT_TRUE(info.readable) << info.error.toStdString();
    EXPECT_EQ(info.entries.size(), 5);
    QString output;
    EXPECT_EQ(unzipTest(zip, &output), 0) << output.toStdString();
}

} // namespace
