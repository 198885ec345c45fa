// The log API: task info, upload token, result report, failure feedback.
#include "backendfixture.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "state/db.h"
#include "base/files.h"
#include "protocol/tickets.h"

using Json = nlohmann::ordered_json;

namespace {

// The uid goes between the JSON quotes unescaped, so pass one without quotes or backslashes.
// Broken JSON is tried with hand-written queries in BadRequestDataIsRefusedWithCodeZero.
std::string taskInfoQuery(const std::string& uid)
{
    return "/1.0/check/isReportNew?data=" + BackendFixture::encode("{\"uid\":\"" + uid + "\"}");
}

// The ticket travels in the sign parameter, not in an Authorization header, which is why the token
// tests can call apiGet without naming a user.
std::string tokenQuery(const std::string& fileName, const std::string& ticket)
{
    return "/1.0/check/getToken?appId=1004&data=" + BackendFixture::encode("{\"fileName\":\"" + fileName + "\"}") +
           "&sign=" + BackendFixture::encode(ticket);
}

// Takes the finished JSON text, so a test can send a string and later compare that same string
// with the data kept in the report.
std::string reportQuery(const std::string& data)
{
    return "/1.0/report/report?appId=1004&data=" + BackendFixture::encode(data);
}

// The list is JSON, but a task keeps and returns it as plain text: in the task info answer it is
// one string value with its quotes escaped.
const char* const kFiles = R"([{"type":"log","file":{"zentu.log":""}}])";

} // namespace

class ApiTest : public BackendFixture {
protected:
    // Puts the task into the running server's database directly and returns the logId it was
    // given. A failed insert is reported but does not end the test; the logId is then 0 unless the
    // database set it.
    int64_t addTask(const std::string& taskId, const std::string& uid, int64_t size = 50)
    {
        int64_t logId = 0;
        EXPECT_TRUE(server().db().addTask(taskId, uid, kFiles, size, &logId));
        return logId;
    }
};

// Comparing the whole body as text pins the member order and spacing as well as the values, and
// the empty list has to appear as [] rather than be left out.
TEST_F(ApiTest, TaskInfoWithoutTasksSaysSoExactly)
{
    int status = 0;
    EXPECT_EQ(apiGetAs("12345", taskInfoQuery("12345"), &status), R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})");
    EXPECT_EQ(status, 200);
}

TEST_F(ApiTest, TaskInfoListsTheUsersPendingTasksOldestFirst)
{
    const int64_t first = addTask("T1", "12345");
    // Belongs to another uid, so its presence in the answer would break the exact comparison
    // below.
    addTask("other", "999");
    // The quote, the angle brackets and the path prefix in this taskId have to come back as the
    // same characters, with just the quote escaped for JSON. Size 0 has to be listed as "0", not
    // dropped.
    const int64_t hostile = addTask("../x\"<>", "12345", 0);
    const std::string body = apiGetAs("12345", taskInfoQuery("12345"));
    const std::string expected = std::string(R"({"data":{"code":1,"isReport":1,"taskInfo":[)") +
                                 R"({"taskId":"T1","logId":")" + std::to_string(first) +
                                 R"(","file":"[{\"type\":\"log\",\"file\":{\"zentu.log\":\"\"}}]","size":"50"},)" +
                                 R"({"taskId":"../x\"<>","logId":")" + std::to_string(hostile) +
                                 R"(","file":"[{\"type\":\"log\",\"file\":{\"zentu.log\":\"\"}}]","size":"0"}]}})";
    EXPECT_EQ(body, expected);
    // The expected text puts the earlier insert first, and this ties that order to rising logIds.
    EXPECT_LT(first, hostile);

    // Done and failed tasks are no longer pending.
    EXPECT_TRUE(server().db().markTaskDone(first, "http://h/a.7z"));
    EXPECT_TRUE(server().db().markTaskFailed(hostile, "x"));
    // With one task done and the other failed, the answer has to be the same text as for a user
    // without tasks, isReport back at 0 included.
    EXPECT_EQ(apiGetAs("12345", taskInfoQuery("12345")), R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})");
}

// Covers missing, empty, truncated and well-formed but invalid data over four endpoints. Each has
// to give HTTP 400 and still a JSON envelope with code 0 and a message.
TEST_F(ApiTest, BadRequestDataIsRefusedWithCodeZero)
{
    // Made of digits alone, unlike "abc" below, so it is the length of 5000 that has to get it
    // refused.
    const std::string longUid(5000, '1');
    const std::string queries[] = {
        "/1.0/check/isReportNew",
        "/1.0/check/isReportNew?data=",
        "/1.0/check/isReportNew?data=" + encode("{\"uid\":"),
        "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"abc\"}"),
        "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"" + longUid + "\"}"),
        "/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"a/b\"}") + "&sign=x",
        "/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"..\"}") + "&sign=x",
        "/1.0/check/getToken?appId=1004&data=%ZZ&sign=x",
        "/1.0/report/report?appId=1004&data=" + encode("{\"uid\":\"1\"}"),
        "/1.0/report/fail?data=" + encode("{\"reason\":\"x\",\"logId\":\"abc\"}"),
        "/1.0/report/fail?data=" + encode("[1,2]"),
    };
    for (const auto& query : queries) {
        int status = 0;
        const std::string body = apiGetAs("1", query, &status);
        EXPECT_EQ(status, 400) << query;
        // With exceptions off, a body that is not JSON gives a discarded value. The ASSERT stops
        // the test there, since indexing such a value would throw.
        auto root = Json::parse(body, nullptr, false);
        ASSERT_FALSE(root.is_discarded()) << body;
        EXPECT_EQ(root["data"]["code"], 0) << query;
        EXPECT_FALSE(root["data"]["message"].get<std::string>().empty()) << query;
    }
    // The server still answers afterwards.
    EXPECT_EQ(apiGetAs("1", taskInfoQuery("1")), R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})");
}

TEST_F(ApiTest, UnknownEndpointAnswersAnEnvelope)
{
    int status = 0;
    const std::string body = apiGet("/1.0/check/nothing", &status);
    EXPECT_EQ(status, 404);
    // A path without a handler still answers JSON, so a client can read the code from the body
    // even with a 404. The parse throws, and so fails the test, if the body is anything else.
    EXPECT_EQ(Json::parse(body)["data"]["code"], 0);
}

TEST_F(ApiTest, TokenIsIssuedForAValidTicket)
{
    int status = 0;
    const std::string body = apiGet(tokenQuery("a.7z", ticketFor("12345")), &status);
    EXPECT_EQ(status, 200);
    const Json data = Json::parse(body)["data"];
    EXPECT_EQ(data["code"], 1);
    const std::string token = data["token"]["token"].get<std::string>();
    // The token's value is not predicted, so its length is checked here and the text in front of
    // it at the end of the test.
    EXPECT_EQ(token.size(), 64u);
    // This is the lifetime while the fixture's options are left as they are; the next test changes
    // it.
    EXPECT_EQ(data["token"]["expire"], 3600);
    // Members in this order.
    EXPECT_EQ(body.find("{\"data\":{\"code\":1,\"token\":{\"token\":\""), 0u);
}

TEST_F(ApiTest, TokenTimeToLiveIsTheSetting)
{
    // The option is set before the restart, so the server that answers the request below was
    // started with it.
    options().tokenTtlSeconds = 77;
    restartServer();
    const Json data = Json::parse(apiGet(tokenQuery("a.7z", ticketFor("1"))))["data"];
    EXPECT_EQ(data["token"]["expire"], 77);
}

TEST_F(ApiTest, BadTicketsGetNoToken)
{
    // 32 bytes is also what the 64 hex digits of login-secret decode to. The ticket made with this
    // key is well formed and has 600 seconds left, so the key is the one thing wrong with it.
    const std::string otherKey(32, '\x5a');
    const std::string tickets[] = {
        "",
        "garbage",
        ticketFor("12345", -1),
        zb::makeTicket(otherKey, "12345", zb::nowSeconds() + 600),
        ticketFor("12345").substr(0, 40),
    };
    for (const auto& ticket : tickets) {
        int status = 0;
        const std::string body = apiGet(tokenQuery("a.7z", ticket), &status);
        EXPECT_EQ(status, 403) << ticket;
        EXPECT_EQ(Json::parse(body)["data"]["code"], 0) << ticket;
    }
    // A request without sign gets 403 like one with a bad ticket, while a good ticket under
    // another appId gets 400: a wrong appId counts as a bad request, not as a missing right.
    int status = 0;
    apiGet("/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"a.7z\"}"), &status);
    EXPECT_EQ(status, 403) << "without sign";
    apiGet("/1.0/check/getToken?appId=7&data=" + encode("{\"fileName\":\"a.7z\"}") + "&sign=" + encode(ticketFor("1")),
           &status);
    EXPECT_EQ(status, 400) << "other appId";
}

TEST_F(ApiTest, TicketFromTheSecretFileOnDisk)
{
    // The host client signs with the file, not with our in-memory copy.
    std::string text;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/login-secret", &text));
    // 64 hex digits and a newline. The newline is cut off before decoding, which yields a 32-byte
    // key.
    ASSERT_EQ(text.size(), 65u);
    EXPECT_EQ(text.back(), '\n');
    std::string key;
    ASSERT_TRUE(zb::fromHex(text.substr(0, 64), &key));
    // Signed with the decoded bytes, not with the hex text. Code 1 shows that the running server
    // checks tickets with the same key.
    const std::string ticket = zb::makeTicket(key, "42", zb::nowSeconds() + 600);
    EXPECT_EQ(Json::parse(apiGet(tokenQuery("a.7z", ticket)))["data"]["code"], 1);
}

TEST_F(ApiTest, ReportMarksTheTaskDoneAndIsRecorded)
{
    const int64_t logId = addTask("T1", "12345");
    ASSERT_TRUE(uploadWhole("a.7z", randomBytes(3000, 1)));
    const std::string data = R"({"uid":"12345","url":"http://127.0.0.1:1/a.7z","logId":")" + std::to_string(logId) +
                             R"(","file":"a.7z"})";
    int status = 0;
    EXPECT_EQ(apiGetAs("12345", reportQuery(data), &status), R"({"data":{"code":1}})");
    EXPECT_EQ(status, 200);
    zb::TaskRecord task;
    ASSERT_TRUE(server().db().findTask(logId, &task));
    EXPECT_EQ(task.state, "done");
    EXPECT_EQ(task.url, "http://127.0.0.1:1/a.7z");

    // Unknown logId: refused, HTTP fine.
    const std::string unknown = R"({"uid":"12345","url":"http://h/b.7z","logId":"999999","file":"b.7z"})";
    // b.7z is not stored either, yet the answer is about the logId, so that check comes first. It
    // also uses HTTP 200, unlike the 403 for a wrong object.
    const Json refused = Json::parse(apiGetAs("12345", reportQuery(unknown), &status));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(refused["data"]["code"], 0);
    EXPECT_EQ(refused["data"]["message"], "unknown logId");

    // The refused report is recorded too. The list is in order of arrival, and an entry carries
    // the code that was answered and the request's JSON unchanged.
    const auto reports = server().db().listReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, "report");
    EXPECT_EQ(reports[0].code, 1);
    EXPECT_EQ(reports[0].uid, "12345");
    EXPECT_EQ(reports[0].url, "http://127.0.0.1:1/a.7z");
    EXPECT_EQ(reports[0].logId, std::to_string(logId));
    EXPECT_EQ(reports[0].file, "a.7z");
    EXPECT_EQ(reports[0].data, data);
    EXPECT_EQ(reports[1].code, 0);
    EXPECT_EQ(reports[1].logId, "999999");
}

// A second report for a done task (another client's, or a resend) is
// acknowledged and kept in the reports, and the task keeps its first URL.
TEST_F(ApiTest, RepeatedReportKeepsTheFirstUrl)
{
    const int64_t logId = addTask("T1", "12345");
    ASSERT_TRUE(uploadWhole("a.7z", randomBytes(3000, 1)));
    // Both files are stored, so the report of b.7z is not refused for a missing object and reaches
    // the rule for done tasks.
    ASSERT_TRUE(uploadWhole("b.7z", randomBytes(3000, 2)));
    const auto report = [&](const std::string& file) {
        return reportQuery(R"({"uid":"12345","url":"http://127.0.0.1:1/)" + file + R"(","logId":")" +
                           std::to_string(logId) + R"(","file":")" + file + R"("})");
    };
    EXPECT_EQ(apiGetAs("12345", report("a.7z")), R"({"data":{"code":1}})");
    EXPECT_EQ(apiGetAs("12345", report("b.7z")), R"({"data":{"code":1}})");
    // A resend of the url that the task already has counts as a repeat as well: it gets code 1 and
    // the same message as the report of the other file.
    EXPECT_EQ(apiGetAs("12345", report("a.7z")), R"({"data":{"code":1}})");
    zb::TaskRecord task;
    ASSERT_TRUE(server().db().findTask(logId, &task));
    EXPECT_EQ(task.state, "done");
    EXPECT_EQ(task.url, "http://127.0.0.1:1/a.7z");
    const auto reports = server().db().listReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(reports[1].url, "http://127.0.0.1:1/b.7z");
    EXPECT_EQ(reports[1].code, 1);
    EXPECT_EQ(reports[1].message, "already done, first url kept");
    EXPECT_EQ(reports[2].message, "already done, first url kept");
}

// A report points the task at an object, so it must be one its own user
// stored; anything else is refused and the task waits for a true report.
TEST_F(ApiTest, ReportOfAnObjectTheUserDidNotStoreIsRefused)
{
    const int64_t logId = addTask("T1", "12345");
    ASSERT_TRUE(uploadWhole("mine.7z", randomBytes(3000, 1)));
    // Stored under uid 999, while the reports below come from 12345.
    ASSERT_TRUE(uploadWhole("theirs.7z", randomBytes(3000, 2), "999"));
    const auto report = [&](const std::string& url) {
        return reportQuery(R"({"uid":"12345","url":")" + url + R"(","logId":")" + std::to_string(logId) +
                           R"(","file":"x.7z"})");
    };
    // The third url ends in a name the user does own, but behind the question mark: the object's
    // name has to come from the path, so the answer is still about theirs.7z. The last url has an
    // empty name, which counts as no stored object.
    const struct {
        const char* url;
        const char* message;
    } refused[] = {
        {"http://127.0.0.1:1/none.7z", "the url names no stored object"},
        {"http://127.0.0.1:1/theirs.7z", "the url names another user's object"},
        {"http://127.0.0.1:1/theirs.7z?mine.7z", "the url names another user's object"},
        {"http://127.0.0.1:1/", "the url names no stored object"},
    };
    for (const auto& c : refused) {
        int status = 0;
        const Json answer = Json::parse(apiGetAs("12345", report(c.url), &status));
        EXPECT_EQ(status, 403) << c.url;
        EXPECT_EQ(answer["data"]["code"], 0) << c.url;
        EXPECT_EQ(answer["data"]["message"], c.message) << c.url;
        // Looked up after each refusal, since one that changed the task would make the cases after
        // it, and the accepted report at the end, mean something else.
        zb::TaskRecord task;
        ASSERT_TRUE(server().db().findTask(logId, &task));
        EXPECT_EQ(task.state, "pending") << c.url;
    }
    EXPECT_EQ(apiGetAs("12345", report("http://127.0.0.1:1/mine.7z")), R"({"data":{"code":1}})");
    const auto reports = server().db().listReports();
    // Four refusals and the accepted report. As they are listed in order of arrival, a case's
    // index in the table is also the index of its report.
    ASSERT_EQ(reports.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reports[i].code, 0);
        EXPECT_EQ(reports[i].message, refused[i].message);
    }
    EXPECT_EQ(reports[4].code, 1);
}

// Two computers of one user on one task: A stores its archive and reports
// it, B fails later (over the size limit). The task stays done with A's URL;
// B's failure is acknowledged and kept in the reports only.
TEST_F(ApiTest, AFailureAfterTheReportKeepsTheTaskDone)
{
    const int64_t logId = addTask("T1", "12345");
    ASSERT_TRUE(uploadWhole("T1_20261225120000_A.7z", randomBytes(3000, 1)));
    const std::string url = "http://127.0.0.1:1/T1_20261225120000_A.7z";
    EXPECT_EQ(apiGetAs("12345", reportQuery(R"({"uid":"12345","url":")" + url + R"(","logId":")" +
                                            std::to_string(logId) + R"(","file":"T1_20261225120000_A.7z"})")),
              R"({"data":{"code":1}})");
    // The logId is a bare number here, while the reports send it as a string.
    const std::string fail = "{\"reason\":\"超过设置文件最大值\",\"logId\":" + std::to_string(logId) + "}";
    EXPECT_EQ(apiGetAs("12345", "/1.0/report/fail?data=" + encode(fail)), R"({"data":{"code":1}})");

    zb::TaskRecord task;
    ASSERT_TRUE(server().db().findTask(logId, &task));
    EXPECT_EQ(task.state, "done");
    EXPECT_EQ(task.url, url);
    // The late failure leaves nothing on the task itself: not even its reason is filled in.
    EXPECT_EQ(task.reason, "");
    const auto reports = server().db().listReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].kind, "fail");
    EXPECT_EQ(reports[1].reason, "超过设置文件最大值");
    EXPECT_EQ(reports[1].code, 1);
    EXPECT_EQ(reports[1].message, "already done, failure kept in reports");

    // The state's own rule, for any caller.
    bool alreadyDone = false;
    EXPECT_TRUE(server().db().markTaskFailed(logId, "压缩失败", &alreadyDone));
    // The call returns true for a done task that it leaves as it was, and alreadyDone tells this
    // apart from a real change. A false return, as in the last line of the test, means that no
    // task has this logId.
    EXPECT_TRUE(alreadyDone);
    ASSERT_TRUE(server().db().findTask(logId, &task));
    EXPECT_EQ(task.state, "done");
    EXPECT_FALSE(server().db().markTaskFailed(999999, "x", &alreadyDone));
}

// Sends the same request as the test above, but for a task still pending, so here it does change
// the state. The reason is not ASCII, so its way through the query, the JSON and the database is
// covered too.
TEST_F(ApiTest, FailRecordsTheReason)
{
    const int64_t logId = addTask("T1", "12345");
    const std::string data = "{\"reason\":\"超过设置文件最大值\",\"logId\":" + std::to_string(logId) + "}";
    EXPECT_EQ(apiGetAs("12345", "/1.0/report/fail?data=" + encode(data)), R"({"data":{"code":1}})");
    zb::TaskRecord task;
    ASSERT_TRUE(server().db().findTask(logId, &task));
    EXPECT_EQ(task.state, "failed");
    EXPECT_EQ(task.reason, "超过设置文件最大值");
    const auto reports = server().db().listReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "fail");
    EXPECT_EQ(reports[0].reason, "超过设置文件最大值");
}

TEST_F(ApiTest, InjectedRefusalsOfReportsComeFirstThenTheRealAnswer)
{
    const int64_t logId = addTask("T1", "12345");
    ASSERT_TRUE(uploadWhole("a.7z", randomBytes(3000, 1)));
    // The last argument is the number of requests the fault lasts: the next two reports are
    // answered with code 0 though their data is good, and the third is handled normally.
    ASSERT_TRUE(server().db().addFault("report", "code0", 0, 2));
    const std::string data = R"({"uid":"12345","url":"http://h/a.7z","logId":")" + std::to_string(logId) +
                             R"(","file":"a.7z"})";
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        EXPECT_EQ(Json::parse(apiGetAs("12345", reportQuery(data), &status))["data"]["code"], 0);
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(apiGetAs("12345", reportQuery(data)), R"({"data":{"code":1}})");
    const auto reports = server().db().listReports();
    // Two injected refusals and the accepted report. The injected ones are recorded like real
    // ones, with their full data.
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports)
        EXPECT_EQ(r.data, data);
    EXPECT_EQ(reports[2].code, 1);
}

TEST_F(ApiTest, InjectedStatusesPerKind)
{
    struct Case {
        const char* kind;
        std::string query;
    };
    // The fail query names logId 1 although no task was added, so its real answer may be a
    // refusal. This is why the second request is checked for a status other than 500 and not for
    // 200.
    const Case cases[] = {
        {"taskinfo", taskInfoQuery("1")},
        {"token", tokenQuery("a.7z", ticketFor("1"))},
        {"fail", "/1.0/report/fail?data=" + encode("{\"reason\":\"x\",\"logId\":1}")},
    };
    for (const auto& c : cases) {
        // The fault is added right before the request it is meant for, and its count of 1 is used
        // up by the first of the two identical requests.
        ASSERT_TRUE(server().db().addFault(c.kind, "status", 500, 1));
        int status = 0;
        EXPECT_EQ(Json::parse(apiGetAs("1", c.query, &status))["data"]["code"], 0);
        EXPECT_EQ(status, 500) << c.kind;
        apiGetAs("1", c.query, &status);
        EXPECT_NE(status, 500) << c.kind << " (the fault was for one request)";
    }
}

TEST_F(ApiTest, DroppedRequestGetsNoAnswer)
{
    ASSERT_TRUE(server().db().addFault("taskinfo", "drop", 0, 1));
    // The client is used directly because its result is false when no response came at all, which
    // the test has to tell apart from a response with an error status.
    auto client = apiClient();
    auto result = client.Get(taskInfoQuery("1").c_str(), {{"Authorization", ticketFor("1")}});
    EXPECT_FALSE(result) << "answered " << (result ? result->status : 0);
    // The same request again, now answered: the drop cost one request and did not stop the server.
    int status = 0;
    apiGetAs("1", taskInfoQuery("1"), &status);
    EXPECT_EQ(status, 200);
}

TEST_F(ApiTest, RequestLogHidesTicketsAndTokens)
{
    const std::string ticket = ticketFor("12345");
    // Getting the token puts a getToken request with a ticket in its sign parameter into the log,
    // the line looked for below.
    const std::string token = tokenFor("a.7z");
    auto storage = storageClient();
    // The token goes to the storage port and the ticket to the API port, both in the Authorization
    // header, so the log is tested for secrets from headers as well as from the query.
    storage.Get("/a.7z?fileinformation", {{"Authorization", token}});
    auto api = apiClient();
    api.Get("/1.0/push/poll?appId=10558", {{"Authorization", ticket}});
    // Stopped before the file is read, so the server is no longer writing to it.
    stopServer();
    std::string log;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/server.log", &log));
    EXPECT_NE(log.find("api GET /1.0/check/getToken?appId=1004&data="), std::string::npos) << log;
    EXPECT_NE(log.find("&sign=<hidden> 200"), std::string::npos) << log;
    EXPECT_NE(log.find("storage GET /a.7z?fileinformation 200"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    // The part after the last dot is searched for by itself, so a line that shows the ticket with
    // its beginning cut or changed is still caught. The check after it looks for the form a ticket
    // takes in the sign parameter.
    const std::string mac = ticket.substr(ticket.rfind('.') + 1);
    EXPECT_EQ(log.find(mac), std::string::npos);
    EXPECT_EQ(log.find(encode(ticket)), std::string::npos);
    // Every request line carries status, bytes and a duration.
    EXPECT_NE(log.find(" in=0 out="), std::string::npos);
    EXPECT_NE(log.find("ms\n"), std::string::npos);
}
