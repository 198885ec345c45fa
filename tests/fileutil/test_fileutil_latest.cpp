/*
 * Checks how FileUtil::IsGetLatestFile resolves a path such as "logs/app[latest_2]" to the newest
 * files whose names begin with "app". The fixture fills a temporary folder with files of fixed
 * modification times, so the expected order does not hang on how fast the test runs. The tests
 * then compare the return value, the list of paths, newest first, and the log records written on
 * the way.
 */
#include "utils/fileutil.h"

#include "logcapture.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileUtilLatest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs = tmp.file("logs");
        // app1 is the newest, app3 the oldest.
        make("app1", 1700000400);
        // Lies between app1 and app2 in time, so the prefix decides whether it shows:
        // "app[latest_2]" passes over it, while an empty prefix gives app1 and other.
        make("other", 1700000300);
        make("app2", 1700000200);
        make("app3", 1700000100);
    }

    void make(const QString& name, time_t mtime)
    {
        const QString path = logs + QLatin1Char('/') + name;
        QDir().mkpath(logs);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("log");
        f.close();
        // Access time, then modification time. They are set after the file is closed, because
        // writing would move the modification time to now.
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    QList<QString> paths(std::initializer_list<const char*> names) const
    {
        QList<QString> result;
        for (const char* n : names)
            result.append(logs + QLatin1Char('/') + QLatin1String(n));
        return result;
    }

    TempDir tmp;
    QString logs;
};

// True means that the last part of the path holds the marker and its folder exists, even if no
// file fits. Text after the marker, like ".txt", does not narrow the choice, and a count above the
// number of matches gives them all. A marker in a folder name, a missing folder, no marker, or no
// folder at all gives false and an empty list.
TEST_F(FileUtilLatest, SelectsTheNewestOfAFamily)
{
    struct Case {
        QString path;
        bool result;
        QList<QString> files;
    };
    // The same folder written with backslashes; the paths returned still have forward slashes.
    const QString backslashed = QString(logs).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const Case cases[] = {
        {logs + "/app[latest_2]", true, paths({"app1", "app2"})},
        {logs + "/app[LATEST_2]", true, paths({"app1", "app2"})},
        {logs + "/app[latest_2].txt", true, paths({"app1", "app2"})},
        {logs + "/app[latest_9]", true, paths({"app1", "app2", "app3"})},
        {backslashed + "\\app[latest_2]", true, paths({"app1", "app2"})},
        {logs + "//app[latest_1]", true, paths({"app1"})},
        // Letter case of the prefix counts: nothing, yet true.
        {logs + "/App[latest_2]", true, {}},
        // A count of 0, or one too large to read, still gives the newest.
        {logs + "/app[latest_0]", true, paths({"app1"})},
        {logs + "/app[latest_99999999999999]", true, paths({"app1"})},
        // An empty prefix takes files of any name.
        {logs + "/[latest_2]", true, paths({"app1", "other"})},
        {tmp.file("x[latest_2]/a.log"), false, {}},
        {tmp.file("missing/app[latest_2]"), false, {}},
        {logs + "/app", false, {}},
        {QStringLiteral("app[latest_2]"), false, {}},
    };
    for (const Case& c : cases) {
        QList<QString> files;
        EXPECT_EQ(FileUtil::IsGetLatestFile(c.path, files), c.result) << c.path.toStdString();
        EXPECT_EQ(files, c.files) << c.path.toStdString();
    }
}

TEST_F(FileUtilLatest, OnlyVisiblePlainFilesAndNameOrderOnEqualTimes)
{
    // Newer than the plain app files, so it would come first if hidden files counted.
    make(".app9", 1700000900);
    // Made before appA with an equal time, so that the order in the result can't come from the
    // order of creation.
    make("appB", 1700000500);
    make("appA", 1700000500);
    QDir().mkpath(logs + "/app-dir");
    ASSERT_EQ(::symlink(QFile::encodeName(logs + "/app1").constData(),
                        QFile::encodeName(logs + "/app-link").constData()), 0);
    // Later than all the files, so the link or the folder would lead the list if either were
    // taken. The link needs AT_SYMLINK_NOFOLLOW, or app1 itself would get the new time and move
    // ahead of appA.
    const struct timespec now[2] = {{1700009999, 0}, {1700009999, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(logs + "/app-link").constData(), now, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, QFile::encodeName(logs + "/app-dir").constData(), now, 0);

    QList<QString> files;
    EXPECT_TRUE(FileUtil::IsGetLatestFile(logs + "/app[latest_3]", files));
    EXPECT_EQ(files, paths({"appA", "appB", "app1"}));
}

TEST_F(FileUtilLatest, LogsFolderSearchAndEachPath)
{
    LogCapture capture;
    QList<QString> files;
    ASSERT_TRUE(FileUtil::IsGetLatestFile(logs + "\\app[latest_2]", files));
    const QList<CapturedLog> r = capture.records();
    // One record for the folder, with its slashes already converted, one for the search, and one
    // for each path found.
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0].text, logs);
    EXPECT_EQ(r[1].text, QStringLiteral("search path: ") + logs + QStringLiteral(", searchFile: app, count: 2"));
    EXPECT_EQ(r[2].text, logs + "/app1");
    EXPECT_EQ(r[3].text, logs + "/app2");
    for (const CapturedLog& c : r) {
        EXPECT_EQ(c.source, "utils/fileutil");
        EXPECT_EQ(c.function, "FileUtil::IsGetLatestFile");
        EXPECT_EQ(c.level, 1);
    }
}

// The folder is logged before the file name is examined, so a marker that stands in the folder
// part still leaves one record.
TEST_F(FileUtilLatest, MarkerInAFolderLogsTheFolderOnly)
{
    LogCapture capture;
    QList<QString> files;
    EXPECT_FALSE(FileUtil::IsGetLatestFile(tmp.file("x[latest_2]/a.log"), files));
    EXPECT_EQ(capture.texts(), QStringList{tmp.file("x[latest_2]")});

    EXPECT_FALSE(FileUtil::IsGetLatestFile(logs + "/nothing", files));
    // The count covers both calls: still one, so a path without a marker is turned down before
    // anything is logged.
    EXPECT_EQ(capture.texts().size(), 1);
}

} // namespace
