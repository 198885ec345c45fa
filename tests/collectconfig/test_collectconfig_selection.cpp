// File selection by type: which existing paths a description adds, in which
// order, and the line written for what is not found.

#include "config/collectconfig.h"

#include "hx/appdatapath.h"
#include "logcapture.h"
#include "tempdir.h"
#include "utils/fileutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Modification times in these tests are offsets from this fixed second, so which file counts as
// newest depends on the numbers in the test and not on how fast the files were written.
const time_t kBaseTime = 1700000000;

// Puts a variable in the environment for the life of the object.
class ScopedEnv {
public:
    // qgetenv gives an empty value both for an unset variable and for one set to nothing, so m_had
    // is kept apart from m_previous. Both are read in the initializers, before the body overwrites
    // the variable.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)),
                                                            m_previous(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }
    // A copy would restore the old value a second time, when its own life ends, and could undo
    // what was set in between.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Just the pointer is kept, so the name has to outlive the object; callers here pass string
    // literals.
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

// Removes a variable for the life of the object.
class ScopedUnset {
public:
    explicit ScopedUnset(const char* name) : m_name(name), m_had(qEnvironmentVariableIsSet(name)),
                                             m_previous(qgetenv(name))
    {
        qunsetenv(name);
    }
    // A variable that was not set before needs no step here, since removing it changed nothing.
    ~ScopedUnset()
    {
        if (m_had)
            qputenv(m_name, m_previous);
    }
    ScopedUnset(const ScopedUnset&) = delete;
    ScopedUnset& operator=(const ScopedUnset&) = delete;

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

// Creates the parent folders and a file of one byte, then dates it. The ASSERT macros return from
// this helper alone: the failure is recorded, but the calling test goes on with its next line.
void makeFile(const QString& path, time_t mtime = kBaseTime)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x");
    f.close();
    // The time is set after close, because the buffered byte may reach the disk as late as that
    // and the write would move the modification time to now. Access and modification time get the
    // same value.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// The target text goes into the link as given, so callers pass absolute paths that lead to the
// same place from any folder. It fails if the link's name is taken, hence a folder has to be
// removed before a link can stand in its place.
void makeLink(const QString& target, const QString& link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Tests lay out files under logDir, updateDir or dumpDir, run one description through select, and
// compare the returned paths and, through selectionLines, the logged text.
class CollectConfigSelection : public ::testing::Test {
protected:
    // Runs after the members are built, so TMPDIR already points at tmp and dumpDir lies inside
    // the folder that the code under test sees as the temporary one.
    void SetUp() override
    {
        logDir = QString::fromStdWString(HxUtility::AppDataPath::GetLogPath());
        updateDir = QString::fromStdWString(HxUtility::AppDataPath::GetUpdatePath());
        dumpDir = tmp.path() + "/orvane";
        ASSERT_TRUE(QDir().mkpath(dumpDir));
    }

    // Feeds one type with its entries to parseFileInfo, starting from an empty list. The returned
    // bool tells whether the type was recognized and can be dropped by leaving out known; an entry
    // that is not found does not turn it false.
    QList<QString> select(const QString& type, const QList<QString>& names, bool* known = nullptr)
    {
        QList<QString> files;
        const bool result = config.parseFileInfo({type, names}, files);
        if (known)
            *known = result;
        return files;
    }

    // Lines of the selection itself, in order (not those of FileUtil).
    QStringList selectionLines() const
    {
        QStringList lines;
        for (const CapturedLog& r : logs.records()) {
            // rfind with position 0 can match at the start alone, so this is a prefix test:
            // CollectConfig::parseLogFile passes, a FileUtil function does not.
            if (r.function.rfind("CollectConfig::", 0) == 0)
                lines << r.text;
        }
        return lines;
    }

    TempHome home;
    // Must stay declared before tmpdir, which reads its path while being built. Members are
    // destroyed in reverse order, so TMPDIR is restored before this folder goes.
    TempDir tmp;
    // QDir::tempPath() reads TMPDIR at every call: the dump folder is private.
    ScopedEnv tmpdir{"TMPDIR", tmp.path().toUtf8()};
    LogCapture logs;
    CollectConfig config;
    QString logDir;
    QString updateDir;
    QString dumpDir;
};

// The file exists, yet neither the upper-case type nor the empty one selects it: an unknown type
// gives false, adds no path and leaves one log line. The same entry under the exact text then
// succeeds.
TEST_F(CollectConfigSelection, TypeTextIsLookedUpExactly)
{
    makeFile(logDir + "/a.log");
    // Starts as the opposite of the expected result, so the false below must have been written by
    // the call.
    bool known = true;
    EXPECT_TRUE(select("LOG", {"a.log"}, &known).isEmpty());
    EXPECT_FALSE(known);
    EXPECT_TRUE(select("", {"a.log"}, &known).isEmpty());
    EXPECT_FALSE(known);

    const QList<CapturedLog> records = logs.records();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].text, "parseFileInfo error, fileType=[LOG]");
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].source, "config/collectconfig");
    EXPECT_EQ(records[0].function, "CollectConfig::parseFileInfo");
    EXPECT_EQ(records[1].text, "parseFileInfo error, fileType=[]");

    EXPECT_EQ(select("log", {"a.log"}, &known), QList<QString>({logDir + "/a.log"}));
    EXPECT_TRUE(known);
}

// Leading slashes and backslashes are dropped, so a.log, /a.log and \a.log all give the same path.
// It comes back three times: results follow the order of the entries and duplicates stay. A folder
// is added as one path, and a file inside it can still be listed on its own.
TEST_F(CollectConfigSelection, LogEntriesNameFilesAndFoldersUnderTheLogFolder)
{
    makeFile(logDir + "/a.log");
    makeFile(logDir + "/sub/inner.log");
    const QList<QString> files = select("log", {"a.log", "/a.log", "\\a.log", "//sub", "sub/inner.log", "nope.log"});
    EXPECT_EQ(files, QList<QString>({logDir + "/a.log", logDir + "/a.log", logDir + "/a.log", logDir + "/sub",
                                     logDir + "/sub/inner.log"}));
    EXPECT_EQ(selectionLines(), QStringList({"log file=[" + logDir + "/nope.log] is not exists!"}));
}

// The family is what starts with app: three files at +30, +20 and +10, of which latest_2 keeps the
// first two, newest first. other.log at +40 is newer than all of them but belongs to another
// family.
TEST_F(CollectConfigSelection, LogEntryWithLatestMarkerAddsTheNewestOfTheFamily)
{
    makeFile(logDir + "/app1.log", kBaseTime + 30);
    makeFile(logDir + "/app2.log", kBaseTime + 20);
    makeFile(logDir + "/app3.log", kBaseTime + 10);
    makeFile(logDir + "/other.log", kBaseTime + 40);
    const QList<QString> files = select("log", {"app[latest_2]", "none[latest_2]"});
    EXPECT_EQ(files, QList<QString>({logDir + "/app1.log", logDir + "/app2.log"}));
    // An empty family adds nothing and is not reported as missing.
    EXPECT_TRUE(selectionLines().isEmpty());
}

// For another type the marker is plain text of the file name. app1.log would fit the family, but
// the path looked for ends in app[latest_1] and is reported as missing.
TEST_F(CollectConfigSelection, LatestMarkerIsOnlyForLogs)
{
    makeFile(updateDir + "/app1.log");
    EXPECT_TRUE(select("update", {"app[latest_1]"}).isEmpty());
    EXPECT_EQ(selectionLines(), QStringList({"update file=[" + updateDir + "/app[latest_1]] is not exists!"}));
}

// One row per type; missingLine holds %1 where the full path of the missing entry goes.
struct SubFolderCase {
    const char* type;
    const char* missingLine;
};

// GoogleTest finds this overload by the argument's namespace and uses it to show the parameter in
// its messages; without it the struct would be printed as raw bytes.
void PrintTo(const SubFolderCase& c, std::ostream* os)
{
    *os << c.type;
}

// WithParamInterface adds GetParam to the existing fixture. TestWithParam would bring in a second
// ::testing::Test base beside the one from CollectConfigSelection.
class CollectConfigSubFolder : public CollectConfigSelection, public ::testing::WithParamInterface<SubFolderCase> {
protected:
    // Any type other than update and dump falls through to the install rule: the folder of the
    // host executable that findHostExecutable reports for the running test program.
    QString baseFor(const QString& type)
    {
        if (type == "update")
            return updateDir;
        if (type == "dump")
            return dumpDir;
        return FileUtil::GetParentDir(findHostExecutable());
    }
};

TEST_P(CollectConfigSubFolder, SubFolderIsTakenWholeAndMissingEntriesAreReported)
{
    const SubFolderCase& c = GetParam();
    const QString base = baseFor(c.type);
    // For install the base is the real folder of a program, not a private one, so the name is made
    // unique here and reused for the neighbouring file. The folder and its content are removed
    // with the object.
    QTemporaryDir sub(base + "/sub-XXXXXX");
    ASSERT_TRUE(sub.isValid());
    const QString name = QFileInfo(sub.path()).fileName();
    makeFile(sub.path() + "/inside.txt");
    makeFile(base + "/" + name + ".file");

    const QList<QString> files = select(c.type, {name, name + ".file", name + ".missing"});
    EXPECT_EQ(files, QList<QString>({base + "/" + name, base + "/" + name + ".file"}));
    QStringList lines = selectionLines();
    // The dump type writes the number of its entries, here 3, before it looks at them. Taking that
    // line off leaves the same single expected line for all three types.
    if (QString(c.type) == "dump") {
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.takeFirst(), "parseDumpFile: list count=3");
    }
    EXPECT_EQ(lines, QStringList({QString(c.missingLine).arg(base + "/" + name + ".missing")}));
    // This file lies beside the temporary folder, not in it, so sub does not remove it.
    QFile::remove(base + "/" + name + ".file");
}

INSTANTIATE_TEST_SUITE_P(Types, CollectConfigSubFolder,
                         ::testing::Values(SubFolderCase{"update", "update file=[%1] is not exists!"},
                                           SubFolderCase{"dump", "dump file=[%1] is not exists!"},
                                           SubFolderCase{"install", "install file=[%1] is not exists!"}),
                         [](const ::testing::TestParamInfo<SubFolderCase>& info) {
                             // The type becomes the suffix of the test name, where GoogleTest
                             // accepts letters, digits and underscores.
                             return std::string(info.param.type);
                         });

// The returned path is that of the link, not of its target. A listed entry may be a link, unlike
// what the newest-dump search accepts.
TEST_F(CollectConfigSelection, LinkToAFileIsTakenByTheEntryRule)
{
    makeFile(tmp.path() + "/elsewhere.log");
    makeLink(tmp.path() + "/elsewhere.log", logDir + "/linked.log");
    EXPECT_EQ(select("log", {"linked.log"}), QList<QString>({logDir + "/linked.log"}));
}

// Like find -H: the listed link is taken as the folder it leads to.
TEST_F(CollectConfigSelection, LinkToAFolderIsTakenAsThatFolder)
{
    ASSERT_TRUE(QDir().mkpath(tmp.path() + "/outside"));
    makeLink(tmp.path() + "/outside", logDir + "/linkdir");
    EXPECT_EQ(select("log", {"linkdir"}), QList<QString>({logDir + "/linkdir"}));
    EXPECT_TRUE(selectionLines().isEmpty());
}

// The newest crash dump and its companions.

TEST_F(CollectConfigSelection, DumpWithoutEntriesTakesTheNewestDumpAndItsCompanions)
{
    // A.dmp at +100 beats B.dmp at +50. B.txt at +200 is the newest file of all, but the choice is
    // made among the .dmp files, so the B family stays out altogether.
    makeFile(dumpDir + "/A.dmp", kBaseTime + 100);
    makeFile(dumpDir + "/A.txt", kBaseTime);
    makeFile(dumpDir + "/A.log", kBaseTime + 5);
    makeFile(dumpDir + "/B.dmp", kBaseTime + 50);
    makeFile(dumpDir + "/B.txt", kBaseTime + 200);
    // The result is in name order and not in time order: A.log at +5 comes before A.txt at +0, and
    // the dump itself has no special place.
    EXPECT_EQ(select("dump", {}),
              QList<QString>({dumpDir + "/A.dmp", dumpDir + "/A.log", dumpDir + "/A.txt"}));
    EXPECT_EQ(selectionLines(), QStringList({"parseDumpFile: list count=0"}));
}

// Each line names the operation of its type, also those of the newest-dump
// search, at level 1 under the selection's own source path.
TEST_F(CollectConfigSelection, LinesCarryTheFunctionOfTheirType)
{
    makeFile(dumpDir + "/A.dmp", kBaseTime);
    // A folder in the family of A.dmp, so that the row with an empty dump list has a second line
    // to report.
    ASSERT_TRUE(QDir().mkpath(dumpDir + "/A.files"));
    ScopedUnset unset("ZCFG_NONE");
    struct Case {
        const char* type;
        QList<QString> entries;
        // The complete log of one call, in order and compared letter by letter, "absoulute"
        // included. Records are not filtered by function here, so an extra line from elsewhere
        // would fail the row.
        QStringList texts;
        const char* function;
    } cases[] = {
        {"log", {"none.log"}, {"log file=[" + logDir + "/none.log] is not exists!"}, "CollectConfig::parseLogFile"},
        {"update", {"none"}, {"update file=[" + updateDir + "/none] is not exists!"}, "CollectConfig::parseUpdateFile"},
        {"install",
         {"none-such"},
         {"install file=[" + FileUtil::JoinPath(FileUtil::GetParentDir(findHostExecutable()), "none-such") +
          "] is not exists!"},
         "CollectConfig::parseInstallFile"},
        {"absolute", {"%ZCFG_NONE%/x"}, {"absoulute file=[%ZCFG_NONE%/x] is not exists!"},
         "CollectConfig::parseAbsouluteFile"},
        {"dump", {"none.dmp"}, {"parseDumpFile: list count=1", "dump file=[" + dumpDir + "/none.dmp] is not exists!"},
         "CollectConfig::parseDumpFile"},
        {"dump", {}, {"parseDumpFile: list count=0", "dump file=[" + dumpDir + "/A.files] is not exists!"},
         "CollectConfig::parseDumpFile"},
        {"Dump", {}, {"parseFileInfo error, fileType=[Dump]"}, "CollectConfig::parseFileInfo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Without this the lines of earlier rows would be counted for the current one.
        logs.clear();
        select(c.type, c.entries);
        QStringList texts;
        for (const CapturedLog& r : logs.records()) {
            texts << r.text;
            EXPECT_EQ(r.function, c.function) << r.text.toStdString();
            EXPECT_EQ(r.source, "config/collectconfig");
            EXPECT_EQ(r.module, "ZentuCollect");
            EXPECT_EQ(r.level, 1);
        }
        EXPECT_EQ(texts, c.texts);
    }

    // With the folder gone the search has no dump to choose, which gives the last message of this
    // type: records[0] is the count line, records[1] the one checked.
    ASSERT_TRUE(QDir(dumpDir).removeRecursively());
    logs.clear();
    select("dump", {});
    const QList<CapturedLog> records = logs.records();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1].text, "dump fileInfoList is empty..");
    EXPECT_EQ(records[1].function, "CollectConfig::parseDumpFile");
}

// None of the three counts as a dump: a text file, a folder whose name ends in .dmp, and a hidden
// file.
TEST_F(CollectConfigSelection, DumpFolderWithoutDumpsAddsNothing)
{
    makeFile(dumpDir + "/A.txt");
    ASSERT_TRUE(QDir().mkpath(dumpDir + "/C.dmp"));
    makeFile(dumpDir + "/.hidden.dmp");
    EXPECT_TRUE(select("dump", {}).isEmpty());
    EXPECT_EQ(selectionLines(), QStringList({"parseDumpFile: list count=0", "dump fileInfoList is empty.."}));
}

// A folder that does not exist ends like an empty one, with the same two lines and no further
// error.
TEST_F(CollectConfigSelection, MissingDumpFolderAddsNothing)
{
    ASSERT_TRUE(QDir(dumpDir).removeRecursively());
    EXPECT_TRUE(select("dump", {}).isEmpty());
    EXPECT_EQ(selectionLines(), QStringList({"parseDumpFile: list count=0", "dump fileInfoList is empty.."}));
}

// Case is ignored for the suffix, for the stem and in the sorting: crash.DMP finds CRASH.txt as
// its companion and stands before it, since .dmp sorts before .txt. In byte order the capital C
// would have put CRASH.txt first.
TEST_F(CollectConfigSelection, DumpSuffixIsMatchedWithoutRegardToCase)
{
    makeFile(dumpDir + "/crash.DMP", kBaseTime + 10);
    makeFile(dumpDir + "/CRASH.txt", kBaseTime);
    makeFile(dumpDir + "/old.dmp", kBaseTime);
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/crash.DMP", dumpDir + "/CRASH.txt"}));
}

// B.dmp is written first, so taking A.dmp cannot come from the order of creation. B.dmp is no
// companion either, as its stem differs.
TEST_F(CollectConfigSelection, DumpsOfEqualTimeFallBackToNameOrder)
{
    makeFile(dumpDir + "/B.dmp", kBaseTime);
    makeFile(dumpDir + "/A.dmp", kBaseTime);
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/A.dmp"}));
}

// Compared without case the names are x.a, x.b, x.c and x.dmp. xy.txt begins with x too, but the
// stem has to be followed by the dot, so it is left out.
TEST_F(CollectConfigSelection, CompanionsComeInNameOrderWithoutRegardToCase)
{
    makeFile(dumpDir + "/x.dmp", kBaseTime + 10);
    makeFile(dumpDir + "/x.B", kBaseTime);
    makeFile(dumpDir + "/X.a", kBaseTime);
    makeFile(dumpDir + "/x.c", kBaseTime);
    makeFile(dumpDir + "/xy.txt", kBaseTime);
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/X.a", dumpDir + "/x.B", dumpDir + "/x.c",
                                                  dumpDir + "/x.dmp"}));
}

// A.files shares the stem but is a folder. It gets the line for missing files although it exists,
// and the dump is still added.
TEST_F(CollectConfigSelection, CompanionFolderIsReportedAndNotAdded)
{
    makeFile(dumpDir + "/A.dmp", kBaseTime);
    ASSERT_TRUE(QDir().mkpath(dumpDir + "/A.files"));
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/A.dmp"}));
    EXPECT_EQ(selectionLines(), QStringList({"parseDumpFile: list count=0",
                                             "dump file=[" + dumpDir + "/A.files] is not exists!"}));
}

TEST_F(CollectConfigSelection, LinksInTheDumpFolderAreNeverTaken)
{
    // Anyone can write into the shared temporary folder: a link there may
    // point at another user's private file.
    makeFile(tmp.path() + "/secret.key", kBaseTime);
    makeFile(dumpDir + "/A.dmp", kBaseTime);
    makeLink(tmp.path() + "/secret.key", dumpDir + "/X.dmp");
    makeLink(tmp.path() + "/secret.key", dumpDir + "/A.key");
    // AT_SYMLINK_NOFOLLOW dates the link itself, not secret.key. X.dmp is thus 100 seconds newer
    // than A.dmp by its own time, and would win if links took part in the choice. A.key tests the
    // same rule for companions.
    const struct timespec newer[2] = {{kBaseTime + 100, 0}, {kBaseTime + 100, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(dumpDir + "/X.dmp").constData(), newer, AT_SYMLINK_NOFOLLOW);
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/A.dmp"}));
}

// With the link passed over no candidate is left, so the search ends as for an empty folder.
TEST_F(CollectConfigSelection, OnlyALinkInTheDumpFolderIsNoDump)
{
    makeFile(tmp.path() + "/secret.dmp", kBaseTime);
    makeLink(tmp.path() + "/secret.dmp", dumpDir + "/X.dmp");
    EXPECT_TRUE(select("dump", {}).isEmpty());
    EXPECT_TRUE(logs.contains("dump fileInfoList is empty.."));
}

// The rule also covers the folder itself: real/A.dmp is an ordinary file and would be found
// through the link, but a dump folder that is a link is not searched.
TEST_F(CollectConfigSelection, DumpFolderThatIsALinkIsNotListed)
{
    ASSERT_TRUE(QDir(dumpDir).removeRecursively());
    const QString real = tmp.path() + "/real";
    makeFile(real + "/A.dmp", kBaseTime);
    makeLink(real, dumpDir);
    EXPECT_TRUE(select("dump", {}).isEmpty());
    EXPECT_TRUE(logs.contains("dump fileInfoList is empty.."));
}

// Companions are matched by literal text. Read as a wildcard, a[1].* would select a1.txt and miss
// a[1].dmp itself.
TEST_F(CollectConfigSelection, StemWithWildcardCharactersSelectsOnlyItsOwnFamily)
{
    makeFile(dumpDir + "/a[1].dmp", kBaseTime + 10);
    makeFile(dumpDir + "/a[1].txt", kBaseTime);
    makeFile(dumpDir + "/a1.txt", kBaseTime);
    makeFile(dumpDir + "/a*.txt", kBaseTime);
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/a[1].dmp", dumpDir + "/a[1].txt"}));
}

// The stem of app.1.dmp is app.1, which leaves app.2.txt out. A cut at the first dot would give
// app and draw in both text files.
TEST_F(CollectConfigSelection, DumpStemIsCutBeforeTheLastDot)
{
    makeFile(dumpDir + "/app.1.dmp", kBaseTime + 10);
    makeFile(dumpDir + "/app.1.txt", kBaseTime);
    makeFile(dumpDir + "/app.2.txt", kBaseTime);
    EXPECT_EQ(select("dump", {}), QList<QString>({dumpDir + "/app.1.dmp", dumpDir + "/app.1.txt"}));
}

// Absolute entries and the environment.

TEST_F(CollectConfigSelection, AbsoluteEntryExpandsTheEnvironment)
{
    makeFile(tmp.path() + "/x.log");
    {
        ScopedEnv temp("TEMP", tmp.path().toUtf8());
        EXPECT_EQ(select("absolute", {"%TEMP%/x.log"}), QList<QString>({tmp.path() + "/x.log"}));
    }
    {
        // With TEMP unset the token stays in the path as it is, no such file exists, and the log
        // quotes the entry unexpanded. The earlier call found its file and logged nothing.
        ScopedUnset temp("TEMP");
        EXPECT_TRUE(select("absolute", {"%TEMP%/x.log"}).isEmpty());
    }
    EXPECT_EQ(selectionLines(), QStringList({"absoulute file=[%TEMP%/x.log] is not exists!"}));
}

// A folder and a file inside it are both kept when both are listed; one does not absorb the other.
TEST_F(CollectConfigSelection, AbsoluteEntryNamesFilesAndFoldersAnywhere)
{
    makeFile(tmp.path() + "/dir/f.txt");
    EXPECT_EQ(select("absolute", {tmp.path() + "/dir", tmp.path() + "/dir/f.txt", tmp.path() + "/none"}),
              QList<QString>({tmp.path() + "/dir", tmp.path() + "/dir/f.txt"}));
    EXPECT_EQ(selectionLines(), QStringList({"absoulute file=[" + tmp.path() + "/none] is not exists!"}));
}

// name becomes the test's suffix, entry goes into expandEnvironment, and expected is what must
// come out.
struct ExpandCase {
    const char* name;
    const char* entry;
    const char* expected;
};

void PrintTo(const ExpandCase& c, std::ostream* os)
{
    *os << c.name;
}

class CollectConfigExpand : public ::testing::TestWithParam<ExpandCase> {
protected:
    ScopedEnv a{"ZCFG_A", "alpha"};
    ScopedEnv b{"ZCFG_B", "beta"};
    // This value looks like a token itself, to show that text put in is not expanded again.
    ScopedEnv pct{"ZCFG_PCT", "%ZCFG_A%"};
    // Ends in a percent sign that must not pair with one from the text that follows it.
    ScopedEnv open{"ZCFG_OPEN", "x%"};
    // Set, but to nothing. The expected rows treat it like an unset variable: the token stays.
    ScopedEnv empty{"ZCFG_EMPTY", ""};
    ScopedUnset unset{"ZCFG_UNSET"};
};

TEST_P(CollectConfigExpand, PutsValuesInPlaceOfTokens)
{
    EXPECT_EQ(expandEnvironment(QString::fromUtf8(GetParam().entry)), QString::fromUtf8(GetParam().expected));
}

// Percent signs pair from left to right and one pair is used once. In %ZCFG_UNSET%ZCFG_A% the
// second sign closes the unset token, so ZCFG_A% has no opening sign left and the text stays
// whole; reusing that sign would give %ZCFG_UNSETalpha. With a slash between two complete tokens
// the second one does expand to alpha.
INSTANTIATE_TEST_SUITE_P(
    Tokens, CollectConfigExpand,
    ::testing::Values(ExpandCase{"Plain", "/a/b.log", "/a/b.log"},
                      ExpandCase{"One", "%ZCFG_A%/x.log", "alpha/x.log"},
                      ExpandCase{"TwoInARow", "%ZCFG_A%%ZCFG_B%", "alphabeta"},
                      ExpandCase{"DoublePercentStays", "a%%b", "a%%b"},
                      ExpandCase{"OnlyDoublePercent", "%%", "%%"},
                      ExpandCase{"ValueIsNotSearchedAgain", "%ZCFG_PCT%", "%ZCFG_A%"},
                      ExpandCase{"ValueEndingInPercentStartsNoToken", "%ZCFG_OPEN%%ZCFG_B%", "x%beta"},
                      ExpandCase{"UnsetStays", "%ZCFG_UNSET%/x", "%ZCFG_UNSET%/x"},
                      ExpandCase{"EmptyStays", "%ZCFG_EMPTY%/x", "%ZCFG_EMPTY%/x"},
                      ExpandCase{"SearchGoesOnBehindAnUnsetToken", "%ZCFG_UNSET%ZCFG_A%", "%ZCFG_UNSET%ZCFG_A%"},
                      ExpandCase{"UnsetThenSet", "%ZCFG_UNSET%/%ZCFG_A%", "%ZCFG_UNSET%/alpha"},
                      ExpandCase{"LetterCaseCounts", "%zcfg_a%", "%zcfg_a%"},
                      ExpandCase{"Unclosed", "/x/%ZCFG_A", "/x/%ZCFG_A"},
                      ExpandCase{"UnclosedAfterToken", "%ZCFG_A%%ZCFG_B", "alpha%ZCFG_B"},
                      ExpandCase{"NonAscii", "%ZCFG_A%/d\xc3\xa9j\xc3\xa0", "alpha/d\xc3\xa9j\xc3\xa0"}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

// Where the host executable is looked for.

class CollectConfigHostExecutable : public ::testing::Test {
protected:
    // The runner lies in root/bin, which leaves room for a host beside it, one folder up in root,
    // and two folders up in tmp.
    void SetUp() override
    {
        appDir = tmp.path() + "/root/bin";
        appFile = appDir + "/runner";
        makeFile(appFile);
    }

    TempDir tmp;
    QString appDir;
    QString appFile;
};

// Both places hold a host; the one beside the application wins.
TEST_F(CollectConfigHostExecutable, BesideTheApplication)
{
    makeFile(appDir + "/zentu");
    makeFile(tmp.path() + "/root/zentu");
    EXPECT_EQ(findHostExecutableIn(appDir, appFile), appDir + "/zentu");
}

TEST_F(CollectConfigHostExecutable, OneFolderUp)
{
    makeFile(tmp.path() + "/root/zentu");
    EXPECT_EQ(findHostExecutableIn(appDir, appFile), tmp.path() + "/root/zentu");
}

// The search stops one folder up, so tmp/zentu is out of reach, and Zentu.exe is not the name
// looked for. The fallback is the path of the application file.
TEST_F(CollectConfigHostExecutable, NeitherGivesTheApplicationItself)
{
    makeFile(tmp.path() + "/zentu");
    makeFile(appDir + "/Zentu.exe");
    EXPECT_EQ(findHostExecutableIn(appDir, appFile), appFile);
}

// A folder of that name does not end the search either: it goes on and finds the file one folder
// up.
TEST_F(CollectConfigHostExecutable, FolderNamedLikeTheHostDoesNotCount)
{
    ASSERT_TRUE(QDir().mkpath(appDir + "/zentu"));
    makeFile(tmp.path() + "/root/zentu");
    EXPECT_EQ(findHostExecutableIn(appDir, appFile), tmp.path() + "/root/zentu");
}

// The link is returned under its own path, so the folder derived from it is the link's and not
// that of real-zentu.
TEST_F(CollectConfigHostExecutable, LinkToTheHostCounts)
{
    makeFile(tmp.path() + "/real-zentu");
    makeLink(tmp.path() + "/real-zentu", appDir + "/zentu");
    EXPECT_EQ(findHostExecutableIn(appDir, appFile), appDir + "/zentu");
}

TEST_F(CollectConfigHostExecutable, InstallBaseIsTheFolderThatHoldsTheHost)
{
    // Wherever the runner lies, the install base is the folder of what
    // findHostExecutable found: the host beside it, one folder up, or the
    // runner itself.
    const QString found = findHostExecutable();
    // Repeats the search order on the real folders, because the build decides which of the three
    // places applies to this runner.
    const QString runnerDir = QCoreApplication::applicationDirPath();
    const QString upDir = QFileInfo(runnerDir).absolutePath();
    if (QFileInfo(runnerDir + "/zentu").isFile())
        EXPECT_EQ(found, runnerDir + "/zentu");
    else if (QFileInfo(upDir + "/zentu").isFile())
        EXPECT_EQ(found, upDir + "/zentu");
    else
        EXPECT_EQ(found, QCoreApplication::applicationFilePath());
    const QString base = QFileInfo(found).absolutePath();

    TempHome home;
    LogCapture logs;
    CollectConfig config;
    const QString name = QFileInfo(found).fileName();
    QList<QString> files;
    // Naming the found file itself gives an entry that surely exists in the install base. With a
    // leading slash it yields the same path again, and the unknown name is reported under that
    // folder without making the call fail.
    EXPECT_TRUE(config.parseFileInfo({"install", {name, "/" + name, "no-such-file"}}, files));
    EXPECT_EQ(files, QList<QString>({base + "/" + name, base + "/" + name}));
    EXPECT_TRUE(logs.contains("install file=[" + base + "/no-such-file] is not exists!"));
}

// An installed host keeps its program in bin/ and the component (with the
// framework's libraries) in lib/zentu/: both folders are searched, the
// program's first; one folder is searched once.
TEST_F(CollectConfigHostExecutable, InstallBasesAreTheProgramsFolderThenTheComponents)
{
    struct Case {
        const char* name;
        QString host, component;
        QStringList bases;
    } cases[] = {
        {"installed", "/usr/bin/zentu", "/usr/lib/zentu/libzentucollect.so", {"/usr/bin", "/usr/lib/zentu"}},
        {"build tree", "/b/lib/zentu/zentu", "/b/lib/zentu/libzentucollect.so", {"/b/lib/zentu"}},
        {"same folder spelled twice", "/b/lib/zentu/zentu", "/b/lib//zentu/./libzentucollect.so", {"/b/lib/zentu"}},
        {"component unknown", "/usr/bin/zentu", "", {"/usr/bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders are compared in cleaned form: /b/lib//zentu/./ becomes /b/lib/zentu, equals the
        // host's folder and is not added again. An empty component path adds no folder.
        EXPECT_EQ(installBaseFolders(c.host, c.component), c.bases);
    }
}

} // namespace
