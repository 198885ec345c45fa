#include "hx/hxlog.h"
#include "host/logrecord.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "logcapture.h"
#include "tempdir.h"

namespace {

// Stand-ins for the component's classes, so the function names come out the
// way the component's own statements give them.
class ArkoUpload {
public:
    void initZoneUpload(const QString& file) { ZLOG << "initZoneUpload m_file=[" << file << "]"; }
};

class FileUtil {
public:
    static bool IsGetLatestFile(const QString&, int) { ZLOG << "latest"; return true; }
};

class PellCollectWork {
public:
    void _loadDll() { ZLOG_MODULE("PellCollectWork") << "load"; }
};

} // namespace

bool DirExists(const char*)
{
    ZLOG << "dir";
    return true;
}

namespace {

class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        HxSetMinimumLogLevel(0);
        HxSetLogFolder(std::string());
        HxSetLogFileName(std::string());
    }
};

std::u16string units(std::size_t count, char16_t unit = u'x')
{
    return std::u16string(count, unit);
}

TEST_F(LogTest, BufferGrowsFromInlineToDoubledHeapBuffers)
{
    LogCapture capture;
    std::u16string expected;
    {
        LogRecord record(1, "ZentuCollect", "t", 1, "void f()");
        EXPECT_EQ(record.capacity(), 512u);
        const struct {
            std::size_t add;
            std::size_t capacity;
        } steps[] = {
            {511, 512},  // 511 units and the zero fill the inline buffer
            {1, 1024},   // 512 units need 513
            {511, 1024}, // 1023
            {1, 2048},   // 1024
        };
        char16_t unit = u'a';
        for (std::size_t i = 0; i < 4; ++i) {
            const std::u16string part = units(steps[i].add, unit++);
            record << part;
            expected += part;
            EXPECT_EQ(record.length(), expected.size());
            EXPECT_EQ(record.capacity(), steps[i].capacity) << "after " << expected.size() << " units";
            EXPECT_EQ(std::u16string(record.text()), expected);
        }
        // 2047 units still fit 2048 with the zero; 2048 do not.
        const std::u16string toFull = units(2047 - expected.size(), u'q');
        record << toFull;
        expected += toFull;
        EXPECT_EQ(record.capacity(), 2048u);
        record << u"!";
        expected += u"!";
        EXPECT_EQ(record.capacity(), 4096u);
        EXPECT_EQ(std::u16string(record.text()), expected);
    }
    ASSERT_EQ(capture.records().size(), 1);
    EXPECT_EQ(capture.records().first().text, QString::fromStdU16String(expected));
}

TEST_F(LogTest, OneLargeAppendDoublesUntilItFits)
{
    LogCapture capture;
    {
        LogRecord record(1, "ZentuCollect", "t", 1, "void f()");
        record << "head ";
        record << QString(5000, QLatin1Char('z'));
        EXPECT_EQ(record.length(), 5005u);
        EXPECT_EQ(record.capacity(), 8192u);
    }
    EXPECT_EQ(capture.texts(), QStringList{QStringLiteral("head ") + QString(5000, QLatin1Char('z'))});
}

TEST_F(LogTest, DisabledLevelSkipsAppendsButStillReachesTheSink)
{
    LogCapture capture;
    HxSetMinimumLogLevel(2);
    EXPECT_FALSE(IsLogLevelEnabled(1));
    EXPECT_TRUE(IsLogLevelEnabled(2));
    {
        LogRecord record(1, "ZentuCollect", "upload/arkoupload", 77, "void ArkoUpload::x()");
        EXPECT_FALSE(record.enabled());
        record << "text" << QString(4000, QLatin1Char('y')) << 42 << true;
        EXPECT_EQ(record.length(), 0u);
        EXPECT_EQ(record.capacity(), 512u);
    }
    const QList<CapturedLog> records = capture.records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_TRUE(records[0].text.isEmpty());
    EXPECT_EQ(records[0].function, "ArkoUpload::x");
    EXPECT_EQ(records[0].line, 77);
}

TEST_F(LogTest, AppendsEveryKindOfValue)
{
    LogCapture capture;
    const QString nonBmp = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    {
        LogRecord record(1, "ZentuCollect", "t", 1, "void f()");
        record << QStringLiteral("q") << u"|u16" << std::u16string(u"|s16") << std::wstring(L"|w\u00e9")
               << "|utf8 \xc3\xa9" << std::string("|std") << QByteArray("|ba") << "|" << true << "," << false
               << "|" << std::numeric_limits<unsigned long long>::max() << "|"
               << std::numeric_limits<long long>::min() << "|" << 0u << "|" << -1 << "|"
               << static_cast<unsigned short>(65535) << "|" << QString(nonBmp);
        EXPECT_EQ(record.length(), static_cast<std::size_t>(QString::fromStdU16String(record.text()).size()));
    }
    EXPECT_EQ(capture.texts().value(0),
              QString::fromUtf8("q|u16|s16|w\xc3\xa9|utf8 \xc3\xa9|std|ba|true,false|18446744073709551615|"
                                "-9223372036854775808|0|-1|65535|") +
                  nonBmp);
}

TEST_F(LogTest, NullTextsAppendNothing)
{
    LogCapture capture;
    {
        LogRecord record(1, "ZentuCollect", "t", 1, "void f()");
        record << static_cast<const char*>(nullptr) << static_cast<const char16_t*>(nullptr) << "ok";
    }
    EXPECT_EQ(capture.texts(), QStringList{QStringLiteral("ok")});
}

TEST_F(LogTest, StatementFieldsComeFromTheSource)
{
    LogCapture capture;
    ArkoUpload().initZoneUpload(QStringLiteral("/tmp/a.7z"));
    FileUtil::IsGetLatestFile(QString(), 0);
    DirExists("x");
    PellCollectWork()._loadDll();

    const QList<CapturedLog> r = capture.records();
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0].function, "ArkoUpload::initZoneUpload");
    EXPECT_EQ(r[0].text, QStringLiteral("initZoneUpload m_file=[/tmp/a.7z]"));
    EXPECT_EQ(r[1].function, "FileUtil::IsGetLatestFile");
    EXPECT_EQ(r[2].function, "DirExists");
    EXPECT_EQ(r[3].function, "PellCollectWork::_loadDll");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r[i].module, "ZentuCollect");
    EXPECT_EQ(r[3].module, "PellCollectWork");
    for (const CapturedLog& c : r) {
        EXPECT_EQ(c.level, 1);
        EXPECT_GT(c.line, 0);
        // The module holding this code is the test executable here.
        EXPECT_EQ(c.moduleFileName, "test_hxbase_log");
    }
    EXPECT_EQ(capture.textsOf("DirExists"), QStringList{QStringLiteral("dir")});
    EXPECT_TRUE(capture.contains(QStringLiteral("latest")));
    EXPECT_FALSE(capture.contains(QStringLiteral("lates")));
    EXPECT_TRUE(capture.containsSubstring(QStringLiteral("m_file=[")));
    EXPECT_EQ(capture.count(QStringLiteral("load")), 1);
    capture.clear();
    EXPECT_TRUE(capture.records().isEmpty());
}

TEST(LogRecordNames, SourcePath)
{
    const struct {
        const char* file;
        const char* path;
    } cases[] = {
        {"/work/main/zentucollect/upload/arkoupload.cpp", "upload/arkoupload"},
        {"/work/main/zentucollect/zentucollect.cpp", "zentucollect"},
        {"/src/zentucollect/config/collectconfig.cpp", "config/collectconfig"},
        {"/home/u/zentucollect/zentucollect/utils/fileutil.cpp", "utils/fileutil"},
        {"zentucollect/zentucollectwork.cpp", "zentucollectwork"},
        {"/a.b/zentucollect/utils/noext", "utils/noext"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogRecord::sourcePath(c.file), c.path) << c.file;
}

TEST(LogRecordNames, FunctionName)
{
    const struct {
        const char* pretty;
        const char* name;
    } cases[] = {
        {"void ArkoUpload::initZoneUpload()", "ArkoUpload::initZoneUpload"},
        {"static bool FileUtil::IsGetLatestFile(const QString&, const QString&, QStringList*)",
         "FileUtil::IsGetLatestFile"},
        {"bool DirExists(const char*)", "DirExists"},
        {"ZentuCollectWork::ZentuCollectWork(QObject*)", "ZentuCollectWork::ZentuCollectWork"},
        {"virtual ZentuCollectWork::~ZentuCollectWork()", "ZentuCollectWork::~ZentuCollectWork"},
        {"const char* LogRecord::moduleFileName()", "LogRecord::moduleFileName"},
        {"char *Clang::style()", "Clang::style"},
        {"QList<CollectTask> CollectConfig::tasks() const", "CollectConfig::tasks"},
        {"std::map<int, int> A::b()", "A::b"},
        {"void {anonymous}::helper(int)", "helper"},
        {"void (anonymous namespace)::helper(int)", "helper"},
        {"void ZentuCollectWork::slotCollectTask(QList<CollectTask>)", "ZentuCollectWork::slotCollectTask"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogRecord::functionName(c.pretty), c.name) << c.pretty;
}

// The lines of the default sink's file.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

TEST_F(LogTest, DefaultSinkWritesOneEscapedLinePerRecord)
{
    TempDir dir;
    HxSetLogFolder(dir.path().toStdString());
    HxSetLogFileName("sink.log");
    ASSERT_EQ(HxLogFilePath(), dir.file(QStringLiteral("sink.log")).toStdString());

    const QString forged = QStringLiteral("push a\n2024-01-01 00:00:00.000 1 1 ZentuCollect x:1 y forged\r\t") +
                           QChar(0x01) + QChar(0x7F) + QChar(0x2028) + QChar(0x85) + QStringLiteral("\\") +
                           QString::fromUtf8(" \xc3\xa9\xe4\xb8\xad\xF0\x9F\x98\x80") + QChar(0xD800);
    {
        LogRecord record(1, "ZentuCollect", "config/collectconfig", 321, "void CollectConfig::slotUploadInfo(bool)");
        record << forged;
    }
    HxSetMinimumLogLevel(2);
    { LogRecord(1, "ZentuCollect", "s", 1, "void f()") << "disabled, not written"; }
    HxSetMinimumLogLevel(0);
    { LogRecord(3, "ZentuCollect", "s", 2, "void g()") << "second"; }

    const QStringList lines = fileLines(dir.file(QStringLiteral("sink.log")));
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('|')).toStdString();
    const QRegularExpression shape(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ 1 ZentuCollect config/collectconfig:321 CollectConfig::slotUploadInfo (.*)$)"));
    const auto m = shape.match(lines[0]);
    ASSERT_TRUE(m.hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(m.captured(1), QStringLiteral("push a\\n2024-01-01 00:00:00.000 1 1 ZentuCollect x:1 y forged\\r\\t"
                                            "\\x01\\x7F\\u2028\\u0085\\\\ ") +
                                 QString::fromUtf8("\xc3\xa9\xe4\xb8\xad\xF0\x9F\x98\x80\xEF\xBF\xBD"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" 3 ZentuCollect s:2 g second"))) << lines[1].toStdString();
}

TEST_F(LogTest, DefaultFolderFollowsTheHostHome)
{
    TempHome home;
    const QString expected = home.file(QStringLiteral("log/zentu.log"));
    EXPECT_EQ(HxLogFilePath(), expected.toStdString());
    { ZLOG << "into the home"; }
    ASSERT_TRUE(QFileInfo::exists(expected));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(home.file(QStringLiteral("log"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(expected).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fileLines(expected).value(0).endsWith(QStringLiteral(" into the home")));
}

// Sets or clears environment variables for one scope.
class EnvScope {
public:
    void set(const char* name, const char* value)
    {
        m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~EnvScope()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->wasSet)
                qputenv(it->name, it->value);
            else
                qunsetenv(it->name);
        }
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    std::vector<Saved> m_saved;
};

TEST_F(LogTest, DefaultFolderRule)
{
    const struct {
        const char* zentuHome;
        const char* xdgDataHome;
        const char* home;
        const char* file;
    } cases[] = {
        {"/z/home/", "/x", "/h", "/z/home/log/zentu.log"},
        {nullptr, "/x/data", "/h", "/x/data/zentu/log/zentu.log"},
        {nullptr, "relative", "/h", "/h/.local/share/zentu/log/zentu.log"},
        {"", nullptr, "/h", "/h/.local/share/zentu/log/zentu.log"},
    };
    for (const auto& c : cases) {
        EnvScope env;
        env.set("ZENTU_HOME", c.zentuHome);
        env.set("XDG_DATA_HOME", c.xdgDataHome);
        env.set("HOME", c.home);
        EXPECT_EQ(HxLogFilePath(), c.file);
    }
    HxSetLogFolder("/fixed");
    HxSetLogFileName("other.log");
    EXPECT_EQ(HxLogFilePath(), "/fixed/other.log");
}

TEST_F(LogTest, InstallingReturnsThePreviousHandlerAndEmptyRestoresTheFile)
{
    TempDir dir;
    HxSetLogFolder(dir.path().toStdString());
    int first = 0;
    int second = 0;
    HxLogHandler old = HxInstallLogHandler([&](const HxLogMessage&) { ++first; });
    EXPECT_FALSE(old);
    HxLogHandler previous = HxInstallLogHandler([&](const HxLogMessage&) { ++second; });
    ASSERT_TRUE(previous);
    DoLog2(1, "m", "s", 1, "f", u"t", "");
    previous(HxLogMessage());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    HxInstallLogHandler(HxLogHandler());
    DoLog2(1, "m", "s", 1, "f", u"to the file", nullptr);
    DoLog2(1, nullptr, nullptr, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(second, 1);
    const QStringList lines = fileLines(dir.file(QStringLiteral("zentu.log")));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" 1 m s:1 f to the file")));
}

TEST_F(LogTest, CaptureIsThreadSafeWhileItComesAndGoes)
{
    TempDir dir;
    HxSetLogFolder(dir.path().toStdString());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop] {
            while (!stop.load())
                LogRecord(1, "ZentuCollect", "t", 1, "void f()") << "from a thread " << 7;
        });
    }
    LogCapture outer;
    for (int i = 0; i < 200; ++i) {
        LogCapture inner;
        (void)inner.count(QStringLiteral("from a thread 7"));
    }
    while (outer.count(QStringLiteral("from a thread 7")) < 10)
        std::this_thread::yield();
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(outer.count(QStringLiteral("from a thread 7")), outer.records().size());
}

} // namespace
