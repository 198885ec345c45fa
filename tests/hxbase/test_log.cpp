#include "hx/hxlog.h"
#include "host/logrecord.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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
        HxSetLogRotation(0, 0);
        HxSetLogToStandardError(false);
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
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \d+ 1 ZentuCollect config/collectconfig:321 CollectConfig::slotUploadInfo (.*)$)"));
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

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Local time with the zone's own offset, whatever the zone: east, west, UTC.
TEST_F(LogTest, TimestampIsIso8601WithTheOffset)
{
    const struct {
        const char* tz;
        const char* offset;
    } zones[] = {{"UTC0", "+00:00"}, {"XST-5:30", "+05:30"}, {"YST3", "-03:00"}};
    TempDir dir;
    HxSetLogFolder(dir.path().toStdString());
    for (const auto& zone : zones) {
        EnvScope env;
        env.set("TZ", zone.tz);
        tzset();
        DoLog2(1, "m", "s", 1, "f", u"stamped", nullptr);
    }
    tzset();
    const QStringList lines = fileLines(dir.file(QStringLiteral("zentu.log")));
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QRegularExpression shape(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}%1 \d+ 1 m s:1 f stamped$)")
                                           .arg(QRegularExpression::escape(QLatin1String(zones[i].offset))));
        EXPECT_TRUE(shape.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

TEST_F(LogTest, LevelNames)
{
    const struct {
        const char* text;
        bool ok;
        unsigned short level;
    } cases[] = {{"debug", true, 0}, {"info", true, 1}, {"warning", true, 2}, {"error", true, 3},
                 {"off", true, 0xFFFF}, {"INFO", false, 0}, {"", false, 0}, {"2", false, 0}, {"warn", false, 0}};
    for (const auto& c : cases) {
        unsigned short level = 7;
        EXPECT_EQ(HxParseLogLevel(c.text, &level), c.ok) << c.text;
        EXPECT_EQ(level, c.ok ? c.level : 7) << c.text;
    }
}

// Each line is 100 bytes; the limit decides where the file turns over and
// `keep` how many older files stay (name.1 the newest of them).
TEST_F(LogTest, RotationBySizeKeepsABoundedNumberOfFiles)
{
    const struct {
        std::uint64_t maxBytes;
        unsigned keep;
        int lines;
        std::vector<int> linesPerFile; // zentu.log, zentu.log.1, ...
    } cases[] = {
        {0, 3, 10, {10}},              // no limit: one file
        {250, 3, 10, {2, 2, 2, 2}},    // two lines fit; three older files kept
        {250, 1, 10, {2, 2}},
        {1000, 2, 10, {10}},           // exactly at the limit: no rotation yet
        {1000, 2, 11, {1, 10}},
        {250, 0, 5, {1}},              // keep 0: only the current file
        {50, 2, 3, {1, 1, 1}},         // a line longer than the limit still lands
    };
    for (const auto& c : cases) {
        TempDir dir;
        HxSetLogFolder(dir.path().toStdString());
        HxSetLogRotation(c.maxBytes, c.keep);
        // "<timestamp, 29 bytes> <tid> 1 m s:1 f " and the newline frame the
        // text; it is padded so that every line is 100 bytes long.
        const std::size_t framing = 42 + std::to_string(static_cast<long>(::gettid())).size();
        for (int i = 0; i < c.lines; ++i) {
            const std::string number = std::to_string(i);
            const std::u16string text =
                std::u16string(number.begin(), number.end()) + std::u16string(100 - framing - number.size(), u'.');
            DoLog2(1, "m", "s", 1, "f", text.c_str(), nullptr);
        }
        const QString base = dir.file(QStringLiteral("zentu.log"));
        std::vector<int> got;
        int newest = c.lines - 1;
        for (unsigned n = 0; n <= c.keep + 1; ++n) {
            const QString path = n == 0 ? base : base + QLatin1Char('.') + QString::number(n);
            if (!QFileInfo::exists(path))
                break;
            const QByteArray bytes = fileBytes(path);
            got.push_back(bytes.count('\n'));
            // Newest lines in the current file, older ones further down.
            const QList<QByteArray> lines = bytes.trimmed().split('\n');
            EXPECT_TRUE(lines.last().contains(" f " + QByteArray::number(newest) + "."))
                << "file " << n << " of case max=" << c.maxBytes << " keep=" << c.keep;
            newest -= static_cast<int>(lines.size());
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(got, c.linesPerFile) << "max=" << c.maxBytes << " keep=" << c.keep << " lines=" << c.lines;
        HxSetLogRotation(0, 0);
    }
}

// Two writers of one file (two hosts of one user): each follows the other's
// rotation, no line is lost and the kept files stay bounded.
TEST_F(LogTest, RotationByAnotherWriterIsFollowed)
{
    TempDir dir;
    const std::string path = dir.file(QStringLiteral("zentu.log")).toStdString();
    HxSetLogFolder(dir.path().toStdString());
    HxSetLogRotation(4000, 50);
    DoLog2(1, "m", "s", 1, "f", u"first", nullptr);
    // The other writer rotates: the file at the path is a new one.
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    DoLog2(1, "m", "s", 1, "f", u"second", nullptr);
    EXPECT_TRUE(fileBytes(QString::fromStdString(path)).contains(" f second\n"));
    EXPECT_FALSE(fileBytes(QString::fromStdString(path + ".1")).contains("second"));
}

TEST_F(LogTest, StandardErrorTarget)
{
    TempDir dir;
    HxSetLogFolder(dir.path().toStdString());
    HxSetLogToStandardError(true);
    EXPECT_EQ(HxLogFilePath(), "-");
    testing::internal::CaptureStderr();
    DoLog2(2, "ZentuHost", "zentuhost/main", 9, "runHost", u"to the journal", nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(QString::fromStdString(err).contains(QRegularExpression(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT[0-9:.]+[+-]\d\d:\d\d \d+ 2 ZentuHost zentuhost/main:9 runHost to the journal\n$)"))))
        << err;
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("zentu.log"))));
}
