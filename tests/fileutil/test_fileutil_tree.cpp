/*
 * Checks copying, listing and removal of files and folder trees on a real file system. Each test
 * builds its entries in a TempDir, runs the operation, and judges the outcome mostly through Qt,
 * stat calls or the find program instead of the code under test. Two fixtures prepare a source
 * file with a known time and a tree full of links; gtest builds a fresh one for each test. The
 * truncation test shares two globals with its progress hook, so it sets them before it installs
 * the hook and removes the hook right after the copy.
 */
#include "utils/fileutil.h"

#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <climits>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Gives the bytes that the POSIX calls need for a Qt path. The temporary array lives until the end
// of the full expression, so constData() may be passed straight into a call but not kept.
QByteArray enc(const QString& p)
{
    return QFile::encodeName(p);
}

// Creates the missing parent folders and replaces any old content. A failed ASSERT here returns
// from this helper only; the calling test runs on, already marked as failed.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

// The marker text keeps a file that cannot be opened apart from an empty one, so a comparison
// fails visibly.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void setMtime(const QString& path, time_t sec, long nsec = 0)
{
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, enc(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct timespec mtimeOf(const QString& path)
{
    // Zeroed first, so a failed lstat yields time 0 and not random bytes.
    struct stat st {};
    ::lstat(enc(path).constData(), &st);
    return st.st_mtim;
}

// The target is stored as given and not checked. A relative one is resolved from the folder that
// holds the link, not from the current folder.
void makeLink(const QString& target, const QString& link)
{
    ASSERT_EQ(::symlink(enc(target).constData(), enc(link).constData()), 0);
}

// Relative paths of everything below a folder, links included, as the
// operating system's own tools see it.
QSet<QString> treeOf(const QString& root)
{
    QProcess find;
    // "%P" is the path without the root and "%y" the type letter, so a file shows as
    // "sub/inner.txt f". By default find does not follow links but prints them with "l", so a link
    // copied by mistake adds an entry and breaks the comparison.
    find.start(QStringLiteral("find"), {root, QStringLiteral("-mindepth"), QStringLiteral("1"),
                                         QStringLiteral("-printf"), QStringLiteral("%P %y\\n")});
    find.waitForFinished();
    QSet<QString> result;
    for (const QByteArray& line : find.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            result.insert(QString::fromUtf8(line));
    return result;
}

// Owns one file descriptor and closes it when it is replaced or the object ends; a negative value
// means there is none.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(-1); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // The caller's argument is evaluated before the old descriptor closes, so the new one may be
    // opened relative to the old one in the same statement.
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

class FileUtilCopyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        src = tmp.file("src/a.txt");
        dst = tmp.file("dst/a.txt");
        writeFile(src, "source!");
        // Must follow the write, which sets the time itself. The nanoseconds are there to catch a
        // copy that keeps whole seconds only.
        setMtime(src, 1600000000, 123456789);
    }
    TempDir tmp;
    QString src;
    QString dst;
};

TEST_F(FileUtilCopyFile, CopiesDataAndKeepsTheModificationTime)
{
    // The folders new/deeper do not exist yet; the copy has to make them.
    EXPECT_TRUE(FileUtil::CopyFileTo(src, tmp.file("new/deeper/b.txt"), false));
    EXPECT_EQ(readFile(tmp.file("new/deeper/b.txt")), "source!");
    const struct timespec t = mtimeOf(tmp.file("new/deeper/b.txt"));
    EXPECT_EQ(t.tv_sec, 1600000000);
    EXPECT_EQ(t.tv_nsec, 123456789);
}

TEST_F(FileUtilCopyFile, OverwriteRules)
{
    struct Case {
        const char* name;
        QByteArray existing;
        bool sameTime;
        bool bOverwrite;
        QByteArray expected;
    };
    // "SOURCE?" and "source!" are both 7 bytes long. With equal times they look the same to a
    // check of time and size, and only the content shows whether a copy took place.
    const Case cases[] = {
        // Same time and size: counts as an up-to-date copy and stays.
        {"equal-kept", "SOURCE?", true, false, "SOURCE?"},
        {"size-differs", "longer content", true, false, "source!"},
        {"time-differs", "SOURCE?", false, false, "source!"},
        {"overwrite-equal", "SOURCE?", true, true, "source!"},
        {"overwrite-other", "x", false, true, "source!"},
    };
    for (const Case& c : cases) {
        writeFile(dst, c.existing);
        if (c.sameTime)
            setMtime(dst, 1600000000, 123456789);
        else
            setMtime(dst, 1500000000);
        // True is expected for the kept file too: skipping an up-to-date copy counts as success.
        EXPECT_TRUE(FileUtil::CopyFileTo(src, dst, c.bOverwrite)) << c.name;
        EXPECT_EQ(readFile(dst), c.expected) << c.name;
    }
}

TEST_F(FileUtilCopyFile, SameFileOrMissingSourceIsRefused)
{
    // On Linux a backslash is an ordinary character in a name, so taken literally this would be
    // one new file. The copy must see it as the source itself, and the check after the loop
    // confirms that no such file was made.
    const QString otherSeparator = QString(src).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString dotted = tmp.file("src/../src/./a.txt");
    // A hard link has another path but the same inode, so comparing path text alone would not
    // notice that source and target are one file.
    ASSERT_EQ(::link(enc(src).constData(), enc(tmp.file("src/hard.txt")).constData()), 0);
    makeLink(src, tmp.file("src/soft.txt"));
    for (const QString& target : {src, otherSeparator, dotted, tmp.file("src/hard.txt"), tmp.file("src/soft.txt")}) {
        EXPECT_FALSE(FileUtil::CopyFileTo(src, target, true)) << target.toStdString();
        EXPECT_FALSE(FileUtil::CopyFileTo(src, target, false)) << target.toStdString();
        // Opening the target for writing with truncation would have emptied the source, so its
        // content is checked after both refusals.
        EXPECT_EQ(readFile(src), "source!");
    }
    EXPECT_FALSE(QFileInfo::exists(otherSeparator));

    EXPECT_FALSE(FileUtil::CopyFileTo(tmp.file("src/missing.txt"), dst, true));
    // A folder is no valid source for a single-file copy.
    EXPECT_FALSE(FileUtil::CopyFileTo(tmp.file("src"), dst, true));
    EXPECT_FALSE(QFileInfo::exists(dst));
}

TEST_F(FileUtilCopyFile, LinksAtTheEndsOfADirectCopy)
{
    // A source given directly may be a link to a file.
    makeLink(src, tmp.file("src/link.txt"));
    EXPECT_TRUE(FileUtil::CopyFileTo(tmp.file("src/link.txt"), tmp.file("out/l.txt"), true));
    EXPECT_EQ(readFile(tmp.file("out/l.txt")), "source!");
    EXPECT_FALSE(QFileInfo(tmp.file("out/l.txt")).isSymLink());

    // A link at the destination is replaced, never written through.
    writeFile(tmp.file("outside/secret.txt"), "secret");
    makeLink(tmp.file("outside/secret.txt"), tmp.file("out/trap.txt"));
    EXPECT_TRUE(FileUtil::CopyFileTo(src, tmp.file("out/trap.txt"), true));
    EXPECT_EQ(readFile(tmp.file("outside/secret.txt")), "secret");
    EXPECT_FALSE(QFileInfo(tmp.file("out/trap.txt")).isSymLink());
    EXPECT_EQ(readFile(tmp.file("out/trap.txt")), "source!");
}

TEST_F(FileUtilCopyFile, SparseSourceStaysSparse)
{
    const QString sparse = tmp.file("src/sparse.bin");
    // 64 MiB with "head" at 0 and "middle" at 32 MiB; the space between them and the rest up to
    // the resized end are holes.
    const qint64 size = 64LL * 1024 * 1024;
    {
        QFile f(sparse);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("head");
        f.seek(size / 2);
        f.write("middle");
        ASSERT_TRUE(f.resize(size));
    }
    struct stat before {};
    ::stat(enc(sparse).constData(), &before);
    // st_blocks counts units of 512 bytes. If the source already occupies its full size, the test
    // could prove nothing and is skipped.
    if (static_cast<qint64>(before.st_blocks) * 512 >= size)
        GTEST_SKIP() << "the temporary file system makes no sparse files";
    ASSERT_TRUE(FileUtil::CopyFileTo(sparse, tmp.file("dst/sparse.bin"), true));
    struct stat after {};
    ::stat(enc(tmp.file("dst/sparse.bin")).constData(), &after);
    EXPECT_EQ(after.st_size, size);
    // Less than 16 MiB may be allocated: ample room for the few blocks with data, but far too
    // little if the holes were written out as zeros.
    EXPECT_LT(static_cast<qint64>(after.st_blocks) * 512, size / 4);
    QFile copy(tmp.file("dst/sparse.bin"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.read(4), "head");
    // Starting 2 bytes before the middle, 10 bytes cover two zeros, the six letters and two zeros,
    // so a shift by a single byte would show.
    copy.seek(size / 2 - 2);
    // The length is passed because the text starts with a zero byte, which would otherwise end it.
    EXPECT_EQ(copy.read(10), QByteArray("\0\0middle\0\0", 10));
}

// The source is cut to this length once the first slice of its data is
// copied (the copy's progress seam), so the cut lands mid-copy every time.
QByteArray g_truncatePath;
// A negative value means that no cut is pending.
qint64 g_truncateTo = -1;

// The hook receives only two numbers, so path and length reach it through the globals. It resets
// the length after the cut, so later slices change nothing and the test can tell that it ran.
void truncateOnFirstSlice(int, qint64)
{
    if (g_truncateTo >= 0) {
        ::truncate(g_truncatePath.constData(), g_truncateTo);
        g_truncateTo = -1;
    }
}

// A file that shrinks while it is copied: the copy ends where the file now
// ends and holds what the file holds; no zeros past its end are made up.
TEST_F(FileUtilCopyFile, SourceTruncatedDuringTheCopyEndsAtItsNewEnd)
{
    constexpr qint64 kKiB = 1024;
    struct Case {
        const char* name;
        qint64 cutTo;
    };
    // Data 256 KiB, hole 1 MiB, data 256 KiB.
    const QList<Case> cases{
        {"into the hole", 768 * kKiB},
        {"into the second data", 1280 * kKiB + 100},
        {"into the data already copied", 100 * kKiB},
        {"to nothing", 0},
    };
    const QByteArray first = QByteArray(256 * kKiB, 'a');
    const QByteArray second = QByteArray(256 * kKiB, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the cut before has shortened it.
        const QString sparse = tmp.file("src/shrinking.bin");
        {
            QFile f(sparse);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(first);
            f.seek(1280 * kKiB);
            f.write(second);
        }
        g_truncatePath = enc(sparse);
        g_truncateTo = c.cutTo;
        FileUtil::SetCopyProgressHookForTests(truncateOnFirstSlice);
        const bool copied = FileUtil::CopyFileTo(sparse, tmp.file("dst/shrinking.bin"), true);
        // Removed before any ASSERT can leave the test, or later copies would still call it.
        FileUtil::SetCopyProgressHookForTests(nullptr);
        EXPECT_EQ(g_truncateTo, -1) << "the cut was not made during the copy";
        ASSERT_TRUE(copied);
        EXPECT_EQ(QFileInfo(tmp.file("dst/shrinking.bin")).size(), c.cutTo);
        // Compared inside EXPECT_TRUE so that a failure does not print the whole contents.
        EXPECT_TRUE(readFile(tmp.file("dst/shrinking.bin")) == readFile(sparse));
    }
}

TEST(FileUtilCopyDir, WithoutOverwriteCopiesOnlyMissingFiles)
{
    TempDir tmp;
    writeFile(tmp.file("src/a.txt"), "new a");
    writeFile(tmp.file("src/b.txt"), "new b");
    writeFile(tmp.file("src/sub/c.txt"), "new c");
    writeFile(tmp.file("dst/a.txt"), "old a");
    writeFile(tmp.file("dst/sub/c.txt"), "old c");

    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("src"), tmp.file("dst"), false));
    EXPECT_EQ(readFile(tmp.file("dst/a.txt")), "old a");
    EXPECT_EQ(readFile(tmp.file("dst/b.txt")), "new b");
    EXPECT_EQ(readFile(tmp.file("dst/sub/c.txt")), "old c");

    // Every file present already: nothing to do, still true.
    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("src"), tmp.file("dst"), false));

    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("src"), tmp.file("dst"), true));
    EXPECT_EQ(readFile(tmp.file("dst/a.txt")), "new a");
    EXPECT_EQ(readFile(tmp.file("dst/sub/c.txt")), "new c");
}

TEST(FileUtilCopyDir, EdgeCases)
{
    TempDir tmp;
    writeFile(tmp.file("src/a.txt"), "a");
    ASSERT_TRUE(QDir().mkpath(tmp.file("empty")));

    // The destination is made one level deep only.
    EXPECT_FALSE(FileUtil::CopyDirTo(tmp.file("src"), tmp.file("no/parent/dst"), true));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("no")));

    EXPECT_FALSE(FileUtil::CopyDirTo(QString(), tmp.file("x"), true));
    EXPECT_FALSE(FileUtil::CopyDirTo(tmp.file("src"), QString(), true));

    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("empty"), tmp.file("empty-copy"), true));
    EXPECT_TRUE(QFileInfo(tmp.file("empty-copy")).isDir());

    // A folder copied into its own sub-folder ends.
    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("src"), tmp.file("src/inner"), true));
    EXPECT_EQ(treeOf(tmp.file("src")),
              (QSet<QString>{"a.txt f", "inner d", "inner/a.txt f"}));

    // A folder onto itself copies nothing and fails.
    EXPECT_FALSE(FileUtil::CopyDirTo(tmp.file("src"), tmp.file("src"), true));
    EXPECT_EQ(readFile(tmp.file("src/a.txt")), "a");
}

// A tree with a link cycle, a link to an outside folder and a link to an
// outside file: copying, listing and deleting all stay inside the tree.
class FileUtilLinkedTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(tmp.file("outside/keep.txt"), "keep");
        writeFile(tmp.file("outside/deep/keep2.txt"), "keep2");
        writeFile(tmp.file("tree/top.txt"), "top");
        writeFile(tmp.file("tree/sub/inner.txt"), "inner");
        makeLink(tmp.file("tree"), tmp.file("tree/sub/cycle"));
        // Seen from tree/sub, ".." is tree itself, so this is a second cycle, made with a relative
        // target.
        makeLink(QStringLiteral(".."), tmp.file("tree/sub/up"));
        makeLink(tmp.file("outside"), tmp.file("tree/out"));
        makeLink(tmp.file("outside/keep.txt"), tmp.file("tree/sub/keep-link.txt"));
        // Opening a pipe to read blocks until a writer comes, so a copy that did not skip it by
        // type would hang here.
        ASSERT_EQ(::mkfifo(enc(tmp.file("tree/fifo")).constData(), 0600), 0);
    }
    TempDir tmp;
};

TEST_F(FileUtilLinkedTree, CopyStaysInside)
{
    // Links and the pipe are left out, yet the result is still true.
    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("tree"), tmp.file("copy"), true));
    EXPECT_EQ(treeOf(tmp.file("copy")),
              (QSet<QString>{"top.txt f", "sub d", "sub/inner.txt f"}));
}

TEST_F(FileUtilLinkedTree, ListingStaysInside)
{
    QList<std::string> files;
    ASSERT_TRUE(ListFilesRecursive(tmp.file("tree").toStdString(), files));
    // A set, because only membership matters here; the order has its own test.
    QSet<QString> listed;
    for (const std::string& f : files)
        listed.insert(QString::fromStdString(f));
    EXPECT_EQ(listed, (QSet<QString>{tmp.file("tree/top.txt"), tmp.file("tree/sub/inner.txt")}));
}

TEST_F(FileUtilLinkedTree, DeleteStaysInside)
{
    // A link given as the folder itself is not a folder: nothing happens.
    makeLink(tmp.file("outside"), tmp.file("outside-link"));
    FileUtil::RemoveDir(tmp.file("outside-link"));
    EXPECT_TRUE(QFileInfo(tmp.file("outside-link")).isSymLink());

    FileUtil::RemoveDir(tmp.file("tree"));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("tree")));
    EXPECT_FALSE(QFileInfo(tmp.file("tree")).isSymLink());
    // Had the deletion followed tree/out or keep-link.txt, entries would be missing here.
    EXPECT_EQ(treeOf(tmp.file("outside")),
              (QSet<QString>{"keep.txt f", "deep d", "deep/keep2.txt f"}));

    FileUtil::RemoveDir(tmp.file("missing"));
    FileUtil::RemoveDir(QString());
}

TEST(FileUtilRemoveDir, RemovesDeepTreesWithTrailingSeparator)
{
    TempDir tmp;
    QString deep = tmp.file("t");
    for (int i = 0; i < 40; ++i)
        deep += QStringLiteral("/d");
    writeFile(deep + QStringLiteral("/f.txt"), "x");
    // Made read-only in the next step. Removing a file needs write access to its folder, not to
    // the file, so it must still go.
    writeFile(tmp.file("t/a.txt"), "x");
    ::chmod(enc(tmp.file("t/a.txt")).constData(), 0400);
    FileUtil::RemoveDir(tmp.file("t/"));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("t")));
}

TEST(FileUtilListFiles, DepthFirstInListingOrder)
{
    TempDir tmp;
    writeFile(tmp.file("root/a.txt"), "a");
    writeFile(tmp.file("root/b/c.txt"), "c");
    writeFile(tmp.file("root/b/d/e.txt"), "e");
    writeFile(tmp.file("root/f.txt"), "f");
    writeFile(tmp.file("root/g/h.txt"), "h");
    ASSERT_TRUE(QDir().mkpath(tmp.file("root/empty")));

    // GNU find walks in the file system's own order, depth first, as the
    // listing must.
    QProcess find;
    find.start(QStringLiteral("find"), {tmp.file("root"), QStringLiteral("-type"), QStringLiteral("f")});
    ASSERT_TRUE(find.waitForFinished());
    QList<std::string> expected;
    for (const QByteArray& line : find.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            expected.append(line.toStdString());

    // The expected names come from the root without a slash, so the second round also proves that
    // a trailing one does not lead to "root//a.txt".
    for (const QString& folder : {tmp.file("root"), tmp.file("root/")}) {
        QList<std::string> files;
        EXPECT_TRUE(ListFilesRecursive(folder.toStdString(), files));
        EXPECT_EQ(files, expected);
    }
}

// Runs `work` on a thread of its own that has given up the capabilities
// that let root read any file, so file modes count for it as for any user
// (capabilities belong to each thread; the raw call changes only this one).
void runWithoutFileOverride(const std::function<void()>& work)
{
    std::thread thread([&] {
        // Process id 0 means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits the capability sets over two 32-bit entries: cap / 32 picks the entry
        // and cap % 32 the bit. The three used here all lie in the first one.
        __user_cap_data_struct data[2]{};
        // Reads the current sets first, so that only the chosen bits change. A failed ASSERT
        // leaves just this lambda without running the work, and the caller's result then stays at
        // its initial value.
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            data[cap / 32].effective &= ~(1u << (cap % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        work();
    });
    // The lambda uses the caller's objects by reference, so it must finish before they go;
    // destroying an unjoined thread would also end the program.
    thread.join();
}

// A file that cannot be copied is skipped; the rest of the folder arrives.
TEST(FileUtilCopyDir, WhatCannotBeCopiedIsSkippedAndTheRestKept)
{
    TempDir tmp;
    writeFile(tmp.file("src/a-ok.txt"), "ok");
    writeFile(tmp.file("src/secret.txt"), "secret");
    writeFile(tmp.file("src/sub/z-ok.txt"), "z");
    writeFile(tmp.file("src/closed/inner.txt"), "inner");
    // With mode 0 the file cannot be opened and, below, the folder cannot be listed once the
    // capabilities are gone.
    ASSERT_EQ(::chmod(enc(tmp.file("src/secret.txt")).constData(), 0), 0);
    ASSERT_EQ(::chmod(enc(tmp.file("src/closed")).constData(), 0), 0);
    // A branch whose path passes PATH_MAX.
    Fd deep(::open(enc(tmp.file("src")).constData(), O_RDONLY | O_DIRECTORY));
    const std::string part(200, 'd');
    // Each level adds 201 bytes, the name and its slash. With the Linux PATH_MAX of 4096 the loop
    // runs for depth 0 to 22, which makes 23 folders and 4623 bytes below src.
    for (int depth = 0; depth * 201 < PATH_MAX + 400; ++depth) {
        // Works from the open parent folder, because the kernel refuses a single path longer than
        // PATH_MAX.
        ASSERT_EQ(::mkdirat(deep.get(), part.c_str(), 0700), 0);
        deep.reset(::openat(deep.get(), part.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(deep.valid());
    }
    const int f = ::openat(deep.get(), "deep.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(f, 0);
    ::close(f);

    bool copied = false;
    runWithoutFileOverride([&] { copied = FileUtil::CopyDirTo(tmp.file("src"), tmp.file("dst"), true); });
    // Skipped entries do not turn the result of the folder copy to false.
    EXPECT_TRUE(copied);
    EXPECT_EQ(readFile(tmp.file("dst/a-ok.txt")), "ok");
    EXPECT_EQ(readFile(tmp.file("dst/sub/z-ok.txt")), "z");
    EXPECT_FALSE(QFileInfo::exists(tmp.file("dst/secret.txt")));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("dst/closed/inner.txt")));

    ::chmod(enc(tmp.file("src/closed")).constData(), 0700);
    // Removal reaches past PATH_MAX too.
    FileUtil::RemoveDir(tmp.file("dst"));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("dst")));
    // The closed folder got its mode back above, since an ordinary user could not empty it
    // otherwise. secret.txt can keep mode 0, as deleting it depends on its folder.
    FileUtil::RemoveDir(tmp.file("src"));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("src")));
}

// A folder given as a link is copied as that folder; links inside are not
// followed.
TEST_F(FileUtilLinkedTree, FolderGivenAsALinkIsThatFolder)
{
    makeLink(tmp.file("tree"), tmp.file("tree-link"));
    EXPECT_TRUE(DirExists(tmp.file("tree-link").toStdString()));
    EXPECT_TRUE(FileUtil::CopyDirTo(tmp.file("tree-link"), tmp.file("copy"), true));
    EXPECT_EQ(treeOf(tmp.file("copy")), (QSet<QString>{"top.txt f", "sub d", "sub/inner.txt f"}));
    // Unlike its target, the link itself must be untouched by the copy.
    EXPECT_TRUE(QFileInfo(tmp.file("tree-link")).isSymLink());
}

// /proc files report a size of 0: they are read to their end, within the
// limit given.
TEST(FileUtilCopyUnknownSize, ReadToItsEndWithinTheLimit)
{
    TempDir tmp;
    ASSERT_TRUE(FileUtil::CopyFileTo("/proc/self/status", tmp.file("status"), true));
    // Checked by known fields and not against a second read, because the kernel writes this text
    // anew each time and its values may change.
    const QByteArray copied = readFile(tmp.file("status"));
    EXPECT_TRUE(copied.startsWith("Name:")) << copied.left(100).toStdString();
    EXPECT_TRUE(copied.contains("\nPid:"));
    EXPECT_TRUE(FileUtil::CopyFileTo("/proc/self/status", tmp.file("status2"), true, 1 << 20));
    // The text is longer than 16 bytes, so the copy must be refused, not cut short, and must leave
    // no partial file.
    EXPECT_FALSE(FileUtil::CopyFileTo("/proc/self/status", tmp.file("status3"), true, 16));
    EXPECT_FALSE(QFileInfo::exists(tmp.file("status3")));
}

TEST(FileUtilListFiles, NothingToList)
{
    TempDir tmp;
    ASSERT_TRUE(QDir().mkpath(tmp.file("only/empty/sub")));
    ASSERT_TRUE(QDir().mkpath(tmp.file("only/other")));
    writeFile(tmp.file("file.txt"), "x");
    QList<std::string> files;
    // False covers a tree without files as well as a missing folder, a plain file and an empty
    // path, so the result alone does not tell a caller which it was.
    EXPECT_FALSE(ListFilesRecursive(tmp.file("only").toStdString(), files));
    EXPECT_FALSE(ListFilesRecursive(tmp.file("missing").toStdString(), files));
    EXPECT_FALSE(ListFilesRecursive(tmp.file("file.txt").toStdString(), files));
    EXPECT_FALSE(ListFilesRecursive(std::string(), files));
    EXPECT_TRUE(files.isEmpty());
}

} // namespace
