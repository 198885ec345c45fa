// The task-info request through the real HTTP facility against a scripted
// server, and how its answers become tasks.

#include "config/collectconfig.h"
#include "utils/outsidetext.h"

#include "hx/appdatapath.h"
#include "hx/hxjson.h"
#include "logcapture.h"
#include "scriptedserver.h"
#include "tempdir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

const char kPath[] = "/1.0/check/isReportNew";
// These must equal the function names in the captured log records, since answerLines() and
// request() pick records by them.
const char kSlot[] = "CollectConfig::slotUploadInfo";
const char kParse[] = "CollectConfig::parseUploadInfo";

// An answer envelope with the given "data".
std::string envelope(const Json& data)
{
    return Json{{"data", data}}.dump();
}

// A task object whose "file" member holds `files` as JSON text.
Json task(const std::string& taskId, const std::string& logId, const Json& files)
{
    // The file list is JSON text inside a JSON string, so it is parsed separately from the answer
    // around it. That lets a test break one task's list while the whole body stays valid.
    return Json{{"taskId", taskId}, {"logId", logId}, {"file", files.dump()}, {"size", "0"}};
}

// Joins a real CollectConfig to a scripted server through the ZENTU_COLLECT_LOG_API variable. A
// test sets the answer with answerWith(), calls request(), and then checks what was sent,
// signalled and logged. Each signal is kept in `emitted` or `unreadable` as it comes.
class CollectConfigTaskInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept apart from the value, because qgetenv() returns an empty array both for an unset
        // variable and for an empty one. TearDown() needs the difference to restore the
        // environment exactly.
        m_hadApi = qEnvironmentVariableIsSet("ZENTU_COLLECT_LOG_API");
        m_previousApi = qgetenv("ZENTU_COLLECT_LOG_API");
        qputenv("ZENTU_COLLECT_LOG_API", server.baseUrl().toUtf8());
        QObject::connect(&config, &CollectConfig::signalCollectTask,
                         [this](QList<CollectTask> tasks) { emitted.append(tasks); });
        QObject::connect(&config, &CollectConfig::signalTaskUnreadable,
                         [this](const QString& logId) { unreadable.append(logId); });
    }

    void TearDown() override
    {
        if (m_hadApi)
            qputenv("ZENTU_COLLECT_LOG_API", m_previousApi);
        else
            qunsetenv("ZENTU_COLLECT_LOG_API");
    }

    void answerWith(const ScriptedAnswer& answer) { server.script({"GET", kPath, ""}, {answer}); }
    void answerWith(const std::string& body) { answerWith(answer(200, body)); }

    static ScriptedAnswer answer(int status, const std::string& body)
    {
        ScriptedAnswer a;
        a.status = status;
        a.body = body;
        return a;
    }

    // Sends the request and waits until the completion slot has run.
    void request(quint64 uid = 12345)
    {
        config.requestTaskInfo(uid);
        // Any earlier line from the slot ends this wait at once, so a test that sends a second
        // request must clear the logs first. A failed ASSERT here leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(waitUntil([this] { return !logs.textsOf(kSlot).isEmpty(); }));
        // Whatever the slot emits, it emits before it returns.
    }

    // The lines of the answer's own handling, in order.
    QStringList answerLines() const
    {
        QStringList lines;
        for (const CapturedLog& r : logs.records()) {
            // Other parts of the program may log during a request; keeping just these two
            // functions lets tests compare the whole list exactly.
            if (r.function == kSlot || r.function == kParse)
                lines << r.text;
        }
        return lines;
    }

    // Members are built in this order and destroyed in reverse, so the temporary home, the server
    // and the log capture exist before `config` and outlive it.
    TempHome home;
    ScriptedServer server;
    LogCapture logs;
    CollectConfig config;
    // One entry per signal: emitted.size() counts signals, while emitted[0].size() counts the
    // tasks in the first.
    QList<QList<CollectTask>> emitted;
    QStringList unreadable;

private:
    bool m_hadApi = false;
    QByteArray m_previousApi;
};

TEST_F(CollectConfigTaskInfo, RequestCarriesTheUserIdPercentEncodedInTheQuery)
{
    answerWith(envelope({{"code", 1}, {"isReport", 0}}));
    request(12345);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // Decoded, the query value is {"uid":"12345"}, so the id travels as JSON text and not as a
    // number.
    EXPECT_EQ(requests[0].target, "/1.0/check/isReportNew?data=%7B%22uid%22%3A%2212345%22%7D");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(CollectConfigTaskInfo, RequestCarriesTheFullSixtyFourBitUserId)
{
    answerWith(envelope({{"code", 1}, {"isReport", 0}}));
    // This is 2^64 - 1, which would come out as -1 if it passed through a signed type.
    request(18446744073709551615ull);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "data=%7B%22uid%22%3A%2218446744073709551615%22%7D");

    server.clear();
    // Without this, request() would see the first answer's line and return before the second
    // answer.
    logs.clear();
    // 2^32 + 7 would shrink to 7 if the id were cut to 32 bits.
    request(4294967296ull + 7);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "data=%7B%22uid%22%3A%224294967303%22%7D");
}

// One "data" member with its expected outcome. `tasks` is checked against both the signal's list
// and the number in the log line.
struct AnswerCase {
    const char* name;
    Json data;
    bool accepted;       // a task list reached the success line
    int tasks;
};

// GoogleTest finds this by its name and prints the case's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class CollectConfigAnswer : public CollectConfigTaskInfo, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CollectConfigAnswer, AnswerGivesItsTasksAndOneOutcomeLine)
{
    const AnswerCase& c = GetParam();
    const std::string body = envelope(c.data);
    answerWith(body);
    request();

    // A refused answer also gives exactly one signal, with an empty list.
    ASSERT_EQ(emitted.size(), 1);
    EXPECT_EQ(emitted[0].size(), c.tasks);
    const QString outcome = QStringLiteral("Info:slotUploadInfo parseUploadInfo %1, task list size=%2")
                                .arg(QLatin1String(c.accepted ? "success" : "fail"))
                                .arg(c.tasks);
    EXPECT_EQ(answerLines(), QStringList({"slotUploadInfo data=" + QString::fromStdString(body), outcome}));
}

// The refused cases carry this usable task as well, so their empty result comes from the other
// members and not from a lack of tasks.
const Json kOneTask = Json::array({task("t1", "l1", Json::array())});

// The code counts as 1 when it is the number 1 or the text "1", but not the text "1.0".
// EmptyTaskInfo logs "fail" here although parseUploadInfo() returns true for the same answer, as
// the ParseCase of that kind shows; the slot's line therefore does not simply repeat that result.
// The lambda supplies the test name suffixes, which must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Envelope, CollectConfigAnswer,
    ::testing::Values(
        AnswerCase{"CodeAsNumber", {{"code", 1}, {"isReport", 1}, {"taskInfo", kOneTask}}, true, 1},
        AnswerCase{"CodeAsText", {{"code", "1"}, {"isReport", "1"}, {"taskInfo", kOneTask}}, true, 1},
        AnswerCase{"CodeNotOne", {{"code", 2}, {"isReport", 1}, {"taskInfo", kOneTask}}, false, 0},
        AnswerCase{"CodeOnePointZero", {{"code", "1.0"}, {"isReport", 1}, {"taskInfo", kOneTask}}, false, 0},
        AnswerCase{"NothingPending", {{"code", 1}, {"isReport", 0}, {"taskInfo", kOneTask}}, false, 0},
        AnswerCase{"NoTaskInfo", {{"code", 1}, {"isReport", 1}}, false, 0},
        AnswerCase{"EmptyTaskInfo", {{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array()}}, false, 0},
        AnswerCase{"TwoTasks",
                   {{"code", 1},
                    {"isReport", 1},
                    {"taskInfo", Json::array({task("t1", "l1", Json::array()), task("t2", "l2", Json::array())})}},
                   true, 2}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(CollectConfigTaskInfo, TaskWhoseFileTextIsNotJsonIsDroppedAndTheOthersStay)
{
    Json bad = task("t2", "l2", Json::array());
    // The answer as a whole still parses; only the text inside this member does not.
    bad["file"] = "[{not json";
    const std::string body =
        envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array({task("t1", "l1", Json::array()), bad})}});
    answerWith(body);
    request();

    ASSERT_EQ(emitted.size(), 1);
    ASSERT_EQ(emitted[0].size(), 1);
    EXPECT_EQ(emitted[0][0].taskId, "t1");
    EXPECT_EQ(answerLines(), QStringList({"slotUploadInfo data=" + QString::fromStdString(body),
                                          "file error, json=[{not json",
                                          "Info:slotUploadInfo parseUploadInfo success, task list size=1"}));
    // Its failure feedback is due once, not at every listing.
    EXPECT_EQ(unreadable, QStringList({"l2"}));
    answerWith(body);
    // request() waits for a slot line, so the first round's lines have to go before the second
    // round starts. The same `config` is used again, as it has to remember that l2 was already
    // signalled.
    logs.clear();
    request();
    EXPECT_EQ(emitted.size(), 2);
    EXPECT_EQ(unreadable, QStringList({"l2"}));
}

// Outside text goes into a line with at most 4 KiB of it and its full length.
TEST_F(CollectConfigTaskInfo, LongOutsideTextIsCutInTheLogLines)
{
    Json bad = task("t2", "l2", Json::array());
    // 1 + 100000 + 2 = 100003 bytes but only 100002 characters, so the length in the log line
    // shows that bytes are counted.
    const std::string text = "[" + std::string(100000, 'x') + "\u00e9"; // not JSON
    bad["file"] = text;
    const std::string body = envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array({bad})}});
    answerWith(body);
    request();
    const QString fileText = QString::fromStdString(text);
    // Both cuts fall among the ASCII "x" characters, so 4096 bytes and 4096 characters are the
    // same text here and substr() splits nothing.
    EXPECT_EQ(answerLines(),
              QStringList({"slotUploadInfo data=" + QString::fromStdString(body.substr(0, 4096)) +
                               QStringLiteral("... (%1 bytes in all)").arg(body.size()),
                           "file error, json=" + fileText.left(4096) +
                               QStringLiteral("... (%1 bytes in all)").arg(text.size()),
                           "Info:slotUploadInfo parseUploadInfo fail, task list size=0"}));
    EXPECT_EQ(unreadable, QStringList({"l2"}));
}

// A cut never splits a character: 4096 bytes end inside the third byte of
// a three-byte character, which then goes whole.
TEST(OutsideText, CutsAtACharacterAndNotesTheLength)
{
    const QByteArray chinese = QString(QChar(0x65e5)).toUtf8(); // 3 bytes
    struct Case {
        QByteArray text;
        QString logged;
    };
    // Exactly 4096 bytes pass without a note. After 4095 or 4094 letters only one or two bytes of
    // the character fit, so it is dropped whole; after 4093 all three fit, and just the "b" is
    // cut.
    const QList<Case> cases{
        {QByteArray(4096, 'a'), QString(4096, 'a')},
        {QByteArray(4097, 'a'), QString(4096, 'a') + "... (4097 bytes in all)"},
        {QByteArray(4095, 'a') + chinese, QString(4095, 'a') + "... (4098 bytes in all)"},
        {QByteArray(4094, 'a') + chinese, QString(4094, 'a') + "... (4097 bytes in all)"},
        {QByteArray(4093, 'a') + chinese + "b", QString(4093, 'a') + QChar(0x65e5) + "... (4097 bytes in all)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outsideText(c.text), c.logged) << c.text.size();
        // The QString form must apply the limit to UTF-8 bytes too: 4095 letters and the Chinese
        // character are only 4096 characters long, yet they are 4098 bytes and get cut.
        EXPECT_EQ(outsideText(QString::fromUtf8(c.text)), c.logged) << c.text.size();
    }
}

TEST_F(CollectConfigTaskInfo, TaskMembersAndSelectedFilesReachTheSignal)
{
    const QString logDir = QString::fromStdWString(HxUtility::AppDataPath::GetLogPath());
    QFile f(logDir + "/a.log");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QDir().mkpath(logDir + "/sub"));

    // The type is case-sensitive: if "LOG" were accepted, a.log would come first in the list.
    // Within the second entry the member order is kept, so "sub" precedes "a.log", the value
    // "ignored" changes nothing, and the missing file is logged and left out.
    const Json files = Json::array({
        {{"type", "LOG"}, {"file", {{"a.log", ""}}}},
        {{"type", "log"}, {"file", {{"sub", ""}, {"a.log", "ignored"}, {"missing.log", ""}}}},
    });
    Json t = task("7001", "9001", files);
    // A number here, where task() writes text; both forms are read.
    t["size"] = 50;
    answerWith(envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array({t})}}));
    request();

    ASSERT_EQ(emitted.size(), 1);
    ASSERT_EQ(emitted[0].size(), 1);
    const CollectTask& got = emitted[0][0];
    EXPECT_EQ(got.taskId, "7001");
    EXPECT_EQ(got.logId, "9001");
    EXPECT_EQ(got.size, 50);
    EXPECT_TRUE(got.zipPath.isEmpty());
    // A directory is listed as one path and is not expanded into its files.
    EXPECT_EQ(got.fileList, QList<QString>({logDir + "/sub", logDir + "/a.log"}));
    EXPECT_TRUE(logs.contains("parseFileInfo error, fileType=[LOG]"));
    EXPECT_TRUE(logs.contains("log file=[" + logDir + "/missing.log] is not exists!"));
}

TEST_F(CollectConfigTaskInfo, TaskThatFindsNothingIsStillHandedOver)
{
    const Json files = Json::array({{{"type", "log"}, {"file", {{"missing.log", ""}}}}});
    answerWith(envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array({task("t", "l", files)})}}));
    request();
    ASSERT_EQ(emitted.size(), 1);
    ASSERT_EQ(emitted[0].size(), 1);
    // The task arrives with an empty list, unlike one whose file text cannot be parsed, which is
    // dropped.
    EXPECT_TRUE(emitted[0][0].fileList.isEmpty());
}

TEST_F(CollectConfigTaskInfo, FailedRequestEmitsNothing)
{
    // The body would give one task with status 200, so the status alone must be what stops it.
    answerWith(answer(500, envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", kOneTask}})));
    request();
    // Delivers events still queued, so that an empty `emitted` does not just mean the check came
    // too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(emitted.isEmpty());
    EXPECT_EQ(answerLines(), QStringList({"slotUploadInfo fail, bSuccessed=[0]"}));
}

TEST_F(CollectConfigTaskInfo, BodyThatIsNotJsonGivesAnEmptyListAndOnlyTheDataLine)
{
    answerWith(std::string("<html>busy</html>"));
    request();
    // A body that cannot be parsed still gives a signal with an empty list, whereas a failed
    // request gives none.
    ASSERT_EQ(emitted.size(), 1);
    EXPECT_TRUE(emitted[0].isEmpty());
    EXPECT_EQ(answerLines(), QStringList({"slotUploadInfo data=<html>busy</html>"}));
}

TEST_F(CollectConfigTaskInfo, SlotWithoutResponseEndsQuietly)
{
    // Called directly, with no request behind it, so the slot finds no response even though the
    // flag reports success.
    config.slotUploadInfo(true);
    EXPECT_TRUE(emitted.isEmpty());
    EXPECT_EQ(answerLines(), QStringList({"slotUploadInfo response is null"}));
}

TEST_F(CollectConfigTaskInfo, LinesCarryLevelOneAndTheirSourceAndFunction)
{
    answerWith(std::string("x"));
    request();
    const QList<CapturedLog> records = logs.records();
    ASSERT_FALSE(records.isEmpty());
    // The body "x" is not JSON, so no outcome line follows and the data line is the last record.
    const CapturedLog& r = records.last();
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.module, "ZentuCollect");
    EXPECT_EQ(r.source, "config/collectconfig");
    EXPECT_EQ(r.function, kSlot);
    EXPECT_EQ(r.text, "slotUploadInfo data=x");
}

TEST_F(CollectConfigTaskInfo, TwoRequestsUnderWayGiveTwoSignals)
{
    answerWith(envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", kOneTask}}));
    config.requestTaskInfo(1);
    config.requestTaskInfo(2);
    // Waits on the signals and not through request(), whose wait would already end with the first
    // answer's log line.
    ASSERT_TRUE(waitUntil([this] { return emitted.size() == 2; }));
    EXPECT_EQ(emitted[0].size(), 1);
    EXPECT_EQ(emitted[1].size(), 1);
}

// parseUploadInfo on its own: what it returns, beside what the slot logs.
struct ParseCase {
    const char* name;
    std::string body;
    bool result;
    // The expected size of each task, in list order. An empty list also means that no task may be
    // returned.
    QList<int> sizes;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CollectConfigParse : public ::testing::TestWithParam<ParseCase> {
protected:
    TempHome home;
    LogCapture logs;
};

// Makes one task per entry, t0/l0, t1/l1 and so on, with the entry as its size. A null entry
// removes the "size" member instead of writing null.
std::string sizedTasks(const std::vector<Json>& sizes)
{
    Json list = Json::array();
    int n = 0;
    for (const Json& s : sizes) {
        Json t = task("t" + std::to_string(n), "l" + std::to_string(n), Json::array());
        ++n;
        if (s.is_null())
            t.erase("size");
        else
            t["size"] = s;
        list.push_back(t);
    }
    return envelope({{"code", "1"}, {"isReport", "1"}, {"taskInfo", list}});
}

TEST_P(CollectConfigParse, ReturnsWhetherTheAnswerWasAcceptedAndReadsSizes)
{
    const ParseCase& c = GetParam();
    HxJsonDocument doc;
    // Each body has to load as JSON, so a false result comes from parseUploadInfo() and not from
    // the parser.
    ASSERT_TRUE(doc.loadFromData(QByteArray::fromStdString(c.body)));
    CollectConfig config;
    QList<CollectTask> tasks;
    EXPECT_EQ(config.parseUploadInfo(doc, &tasks), c.result);
    QList<int> sizes;
    for (const CollectTask& t : tasks)
        sizes << t.size;
    EXPECT_EQ(sizes, c.sizes);
}

// NoData puts the members at the root and is refused for want of "data". NonObjectTasksAreSkipped
// is accepted yet returns no tasks, so the result alone does not say that there is work. In Sizes,
// text counts only if all of it is a number that fits an int: "12abc" gives 0 and not 12,
// 2147483647 is kept, and 2147483648 gives 0. A missing size is 0 too, while -3 passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Answers, CollectConfigParse,
    ::testing::Values(
        ParseCase{"EmptyTaskInfoIsAccepted", envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array()}}),
                  true, {}},
        ParseCase{"NothingPending", envelope({{"code", 1}, {"isReport", 0}, {"taskInfo", kOneTask}}), false, {}},
        ParseCase{"NoData", Json{{"code", 1}, {"isReport", 1}, {"taskInfo", kOneTask}}.dump(), false, {}},
        ParseCase{"RootIsAnArray", "[1,2]", false, {}},
        ParseCase{"NonObjectTasksAreSkipped",
                  envelope({{"code", 1}, {"isReport", 1}, {"taskInfo", Json::array({1, "x", nullptr})}}), true, {}},
        ParseCase{"Sizes", sizedTasks({"abc", "", "50", 50, nullptr, "-3", "2147483647", "2147483648", "12abc"}),
                  true, {0, 0, 50, 50, 0, -3, 2147483647, 0, 0}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

} // namespace
