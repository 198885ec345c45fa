/*
 * Checks the fileutil helpers that work on path text and those that ask about or create entries on
 * disk. The text tests run tables of inputs and expected results without making a file; the disk
 * tests first build real entries in a TempDir and then compare the answers. Table rows are checked
 * with EXPECT macros that print the row's input, so a failing row is named and the rows after it
 * still run.
 */
#include "utils/fileutil.h"

#include "tempdir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct JoinCase {
    const char* base;
    const char* name;
    const char* expected; // a leading "@" stands for the current folder
};

TEST(FileUtilJoinPath, JoinsAndNormalises)
{
    // The row "/data//x/../y/./" with "f" shows the whole clean-up: the double slash shrinks to
    // one, "x/.." cancels out and "./" drops, which leaves "/data/y" and then "/data/y/f".
    const JoinCase cases[] = {
        {"/data", "//sub/f.txt", "/data/sub/f.txt"},
        {"/data", "\\\\sub/f.txt", "/data/sub/f.txt"},
        {"/data", "/\\/sub/f.txt", "/data/sub/f.txt"},
        {"/data/", "", "/data"},
        {"/data//", "", "/data"},
        {"/data", "f.txt", "/data/f.txt"},
        {"/data//x/../y/./", "f", "/data/y/f"},
        {"/data/..", "f", "/f"},
        {"/", "a", "/a"},
        {"/", "", "/"},
        // A Linux absolute name is joined under the base, never taken alone.
        {"/data", "/etc/passwd", "/data/etc/passwd"},
        {"rel/dir", "f", "@/rel/dir/f"},
        {"rel/../other", "", "@/other"},
        // Only a drive path stands alone.
        {"/data", "D:\\x.txt", "D:\\x.txt"},
    };
    const QString cwd = QDir::currentPath();
    for (const JoinCase& c : cases) {
        QString expected = QString::fromUtf8(c.expected);
        // Relative bases come back absolute, so the expected text depends on where the test runs:
        // in /work, "@/rel/dir/f" becomes "/work/rel/dir/f". mid(1) drops only the "@" and keeps
        // the slash.
        if (expected.startsWith(QLatin1Char('@')))
            expected = cwd + expected.mid(1);
        EXPECT_EQ(FileUtil::JoinPath(QString::fromUtf8(c.base), QString::fromUtf8(c.name)), expected)
            << "base=" << c.base << " name=" << c.name;
    }
}

struct SplitCase {
    const char* path;
    const char* fileName;
    const char* parent;
};

TEST(FileUtilSplit, FileNameAndParentAcceptBothSeparators)
{
    // The last separator decides the form of the parent: a backslash stays on it, a slash is
    // dropped unless it is the root. One trailing separator is ignored first, and a bare name
    // without any separator yields two empty strings.
    const SplitCase cases[] = {
        {"/a/b.txt", "b.txt", "/a"},
        {"/a/b.txt/", "b.txt", "/a"},
        {"C:\\a\\b.txt\\", "b.txt", "C:\\a\\"},
        {"C:\\a\\b.txt", "b.txt", "C:\\a\\"},
        {"C:/a/b", "b", "C:/a"},
        {"/logs/dir\\", "dir", "/logs"},
        {"/a\\b/c", "c", "/a\\b"},
        {"/x", "x", "/"},
        {"b.txt", "", ""},
        {"", "", ""},
    };
    for (const SplitCase& c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(FileUtil::GetFileName(path), QString::fromUtf8(c.fileName)) << "path=" << c.path;
        EXPECT_EQ(FileUtil::GetParentDir(path), QString::fromUtf8(c.parent)) << "path=" << c.path;
    }
}

struct ReplaceCase {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
};

TEST(FileUtilReplaceAll, ReplacesWithoutRescanningTheReplacement)
{
    // Turning "a" into "aa" in "aa" must give "aaaa"; rescanning inserted text would find a new
    // "a" each time and never end. An empty pattern leaves the text as it is.
    const ReplaceCase cases[] = {
        {"a\\b\\\\c", "\\", "/", "a/b//c"},
        {"aa", "a", "aa", "aaaa"},
        {"abc", "", "x", "abc"},
        {"abcb", "b", "", "ac"},
        {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
        {"abab", "ab", "ba", "baba"},
    };
    for (const ReplaceCase& c : cases) {
        std::string text = c.text;
        ReplaceAll(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected) << "text=" << c.text << " pattern=" << c.pattern;
    }
}

// The tests of existence follow a link given directly (as find -H does): to
// a regular file it is a file, to a folder a folder.
TEST(FileUtilExistence, FoldersFilesAndLinks)
{
    TempDir tmp;
    const QString dir = tmp.file("dir");
    const QString file = tmp.file("file.txt");
    ASSERT_TRUE(QDir().mkpath(dir));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    ASSERT_EQ(::symlink(file.toUtf8().constData(), tmp.file("file-link").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink(dir.toUtf8().constData(), tmp.file("dir-link").toUtf8().constData()), 0);
    // The link exists as an entry, but both tests follow it to a missing target and so must say
    // no.
    ASSERT_EQ(::symlink("/nonexistent/x", tmp.file("dangling").toUtf8().constData()), 0);
    // A named pipe is neither a folder nor a regular file, and opening one to read would wait for
    // a writer.
    ASSERT_EQ(::mkfifo(tmp.file("fifo").toUtf8().constData(), 0600), 0);

    struct Case {
        QString path;
        bool dir;
        bool file;
    };
    const Case cases[] = {
        {QString(), false, false},
        {dir, true, false},
        {dir + QLatin1Char('/'), true, false},
        {file, false, true},
        {tmp.file("file-link"), false, true},
        {tmp.file("dir-link"), true, false},
        {tmp.file("dir-link/"), true, false},
        {tmp.file("dangling"), false, false},
        {tmp.file("fifo"), false, false},
        {tmp.file("missing"), false, false},
    };
    for (const Case& c : cases) {
        const std::string p = c.path.toStdString();
        EXPECT_EQ(DirExists(p), c.dir) << p;
        EXPECT_EQ(FileExists(p), c.file) << p;
        EXPECT_EQ(FileUtil::IsFile(c.path), c.file) << p;
    }
}

TEST(FileUtilMakeDir, CreatesParentsAndAcceptsExisting)
{
    TempDir tmp;
    EXPECT_TRUE(FileUtil::MakeDir(tmp.file("a/b/c")));
    EXPECT_TRUE(QFileInfo(tmp.file("a/b/c")).isDir());
    EXPECT_TRUE(FileUtil::MakeDir(tmp.file("a/b/c")));
    // Only the parent of the given path is made: x/y appears, file.txt does not.
    EXPECT_TRUE(FileUtil::MakeFileDir(tmp.file("x/y/file.txt")));
    EXPECT_TRUE(QFileInfo(tmp.file("x/y")).isDir());
    EXPECT_FALSE(QFileInfo::exists(tmp.file("x/y/file.txt")));
    EXPECT_FALSE(FileUtil::MakeDir(QString()));
}

} // namespace
