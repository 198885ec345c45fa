// The admin command line, in-process against a running server, and the
// built executable as a person runs it.
#include "backendfixture.h"

#include "admin/cli.h"
#include "base/clock.h"
#include "state/db.h"
#include "state/faultgate.h"
#include "state/sqlite.h"
#include "state/sqlstatement.h"
#include "base/files.h"
#include "protocol/tickets.h"
#include "serve/descriptorbudget.h"

#include <QProcess>
#include <QStringList>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

using Json = nlohmann::ordered_json;

// Commands run inside the test process through zb::runBackendCommand while the fixture's server
// works on the same data folder. A test can therefore change something by command and check it
// over HTTP or in server().db(), or the other way round.
class AdminTest : public BackendFixture {
protected:
    struct Run {
        int code = -1;
        std::string out;
        std::string err;
    };

    // Adds the data folder after the caller's words, so that a test of bad input is refused for
    // the mistake it makes and not for a missing --data.
    Run run(std::vector<std::string> args)
    {
        args.push_back("--data");
        args.push_back(dataDir());
        return runRaw(args);
    }

    // Passes the words on untouched, for the cases where --data itself is left out.
    static Run runRaw(const std::vector<std::string>& args)
    {
        std::ostringstream out;
        std::ostringstream err;
        Run r;
        r.code = zb::runBackendCommand(args, out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    Json runJson(std::vector<std::string> args)
    {
        args.push_back("--json");
        const Run r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // Parsing without exceptions turns broken output into a discarded value, so the failure
        // message can show the text. The checks here only record a failure; the value is returned
        // either way.
        auto json = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << r.out;
        return json;
    }
};

namespace {
const char* const kFiles = R"([{"type":"log","file":{"zentu.log":""}}])";
}

TEST_F(AdminTest, TaskAddPrintsIdsAndTheServerServesTheTask)
{
    const Json first = runJson({"task", "add", "--uid", "12345", "--file", kFiles, "--size", "50"});
    // Without --task-id the command makes up an id of 20 letters and digits. The log id is a
    // running number, written as a string: "1" for the first task of a new database, "2" for the
    // next.
    EXPECT_TRUE(std::regex_match(first["taskId"].get<std::string>(), std::regex("[A-Za-z0-9]{20}")));
    EXPECT_EQ(first["logId"], "1");
    EXPECT_EQ(first["uid"], "12345");
    EXPECT_EQ(first["size"], "50");
    EXPECT_EQ(first["pushed"], false);
    // An id that looks like a path is kept and served exactly as given, neither refused nor
    // rewritten.
    const Json hostile = runJson({"task", "add", "--uid", "12345", "--file", kFiles, "--task-id", "../x"});
    EXPECT_EQ(hostile["taskId"], "../x");
    EXPECT_EQ(hostile["logId"], "2");

    const Json info = Json::parse(apiGetAs("12345", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"12345\"}")));
    ASSERT_EQ(info["data"]["taskInfo"].size(), 2u);
    EXPECT_EQ(info["data"]["taskInfo"][0]["taskId"], first["taskId"]);
    // The file list travels as a JSON string, not as nested JSON, so it is compared with the exact
    // text given to --file.
    EXPECT_EQ(info["data"]["taskInfo"][0]["file"], kFiles);
    EXPECT_EQ(info["data"]["taskInfo"][0]["size"], "50");
    EXPECT_EQ(info["data"]["taskInfo"][1]["taskId"], "../x");
}

TEST_F(AdminTest, TaskAddRefusesBadInput)
{
    // Each row breaks one rule: no uid, a uid that is no number, no file list, an empty list, an
    // object in place of the list, a list in place of the inner object, a negative size, a size
    // that is no number, an empty task id, and an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {"task", "add", "--file", kFiles},
        {"task", "add", "--uid", "abc", "--file", kFiles},
        {"task", "add", "--uid", "1"},
        {"task", "add", "--uid", "1", "--file", "[]"},
        {"task", "add", "--uid", "1", "--file", "{\"type\":\"log\"}"},
        {"task", "add", "--uid", "1", "--file", "[{\"type\":\"log\",\"file\":[]}]"},
        {"task", "add", "--uid", "1", "--file", kFiles, "--size", "-1"},
        {"task", "add", "--uid", "1", "--file", kFiles, "--size", "x"},
        {"task", "add", "--uid", "1", "--file", kFiles, "--task-id", ""},
        {"task", "add", "--uid", "1", "--file", kFiles, "--bogus"},
    };
    for (const auto& args : bad) {
        const Run r = run(args);
        EXPECT_EQ(r.code, 2) << args.back();
        EXPECT_FALSE(r.err.empty());
    }
    // Exit code 2 must also mean that nothing was stored: a row written before the check that
    // refused it would show up here.
    EXPECT_TRUE(server().db().listTasks().empty());
}

TEST_F(AdminTest, TaskFileCanComeFromAFile)
{
    const std::string path = dataDir() + "/files.json";
    ASSERT_TRUE(zb::writeFileAtomically(path, kFiles));
    const Json added = runJson({"task", "add", "--uid", "1", "--file", "@" + path});
    // The "@" makes --file name a file to read. The stored text has to be that file's content, not
    // the "@" and path.
    EXPECT_EQ(server().db().listTasks().at(0).file, kFiles);
    EXPECT_EQ(added["logId"], "1");
}

TEST_F(AdminTest, PushFromTheCommandWakesAPoller)
{
    auto client = apiClient();
    const std::string ticket = ticketFor("9");
    // The poll blocks until it is answered, so it needs a thread of its own. The client is
    // captured by reference and must outlive that thread; it does, because it is declared before
    // the future, whose destructor waits for the thread to end.
    auto waiting = std::async(std::launch::async, [&client, ticket] {
        auto result = client.Get("/1.0/push/poll?appId=10558&since=0&wait=20", {{"Authorization", ticket}});
        return result ? result->body : std::string();
    });
    // Gives the poll time to reach the server, so that the push finds it waiting there and does
    // not come before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Json pushed = runJson({"push", "--uid", "9", "--message", "hello"});
    EXPECT_EQ(pushed, Json::parse(R"({"uid":"9","appId":10558,"seq":1})"));
    // Five seconds is well under the poll's own wait of 20, so an answer in this time comes from
    // the push and not from the poll running out.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), R"({"last":1,"messages":[{"seq":1,"data":"hello"}]})");

    // This is the user's second push but the first for application 10744, so it gets number 1. The
    // push that goes with the task below uses the default application 10558, which already has one
    // message, and gets number 2.
    const Json second = runJson({"push", "--uid", "9", "--app", "10744"});
    EXPECT_EQ(second["seq"], 1) << "numbered per application id";
    const Json withTask = runJson({"task", "add", "--uid", "9", "--file", kFiles, "--push"});
    EXPECT_EQ(withTask["pushed"], true);
    EXPECT_EQ(withTask["seq"], 2);
}

TEST_F(AdminTest, TasksShowStateUrlAndReason)
{
    runJson({"task", "add", "--uid", "1", "--file", kFiles, "--task-id", "A"});
    runJson({"task", "add", "--uid", "1", "--file", kFiles, "--task-id", "B"});
    runJson({"task", "add", "--uid", "2", "--file", kFiles, "--task-id", "C"});
    // Sets the end states straight in the database by log id: 1 is task A and 2 is task B. Task C
    // is left pending, so the list shows one task in each state.
    ASSERT_TRUE(server().db().markTaskDone(1, "http://h/a.7z"));
    ASSERT_TRUE(server().db().markTaskFailed(2, "压缩失败"));
    const Json tasks = runJson({"tasks", "--order", "asc"})["items"];
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0]["state"], "done");
    EXPECT_EQ(tasks[0]["url"], "http://h/a.7z");
    EXPECT_EQ(tasks[1]["state"], "failed");
    EXPECT_EQ(tasks[1]["reason"], "压缩失败");
    EXPECT_EQ(tasks[2]["state"], "pending");
    EXPECT_EQ(runJson({"tasks", "--uid", "2"})["items"].size(), 1u);

    const Run table = run({"tasks"});
    EXPECT_EQ(table.code, 0);
    // rfind with position 0 can only match at the start, so a result of 0 means the output begins
    // with this header.
    EXPECT_EQ(table.out.rfind("LOGID  TASKID  UID  SIZE  STATE", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("done"), std::string::npos);
    EXPECT_NE(table.out.find("http://h/a.7z"), std::string::npos);
    // A pending task's row says where it stands and that its client is not polling.
    EXPECT_NE(table.out.find("waiting for the client; its client was never seen"), std::string::npos) << table.out;
    // Asking for the task list marks the task as listed but does not count as seeing the client,
    // so the second half of the row stays as it was.
    apiGetAs("2", "/1.0/check/isReportNew?data=" + encode(R"({"uid":"2"})"));
    const Run listed = run({"tasks", "--uid", "2"});
    EXPECT_NE(listed.out.find("listed by the client at "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("; its client was never seen"), std::string::npos) << listed.out;
}

TEST_F(AdminTest, ReportsListEveryRequestInOrder)
{
    runJson({"task", "add", "--uid", "1", "--file", kFiles});
    ASSERT_TRUE(uploadWhole("a.7z", randomBytes(3000, 1), "1"));
    const std::string data = R"({"uid":"1","url":"http://h/a.7z","logId":"1","file":"a.7z"})";
    apiGetAs("1", "/1.0/report/report?appId=1004&data=" + encode(data));
    apiGetAs("1", "/1.0/report/fail?data=" + encode(R"({"reason":"r","logId":1})"));
    // A request whose data cannot be read is recorded too, with code 0 and the raw text, while the
    // first report's row holds its data decoded.
    apiGetAs("1", "/1.0/report/fail?data=broken");
    const Json reports = runJson({"reports", "--order", "asc"})["items"];
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["kind"], "report");
    EXPECT_EQ(reports[0]["code"], 1);
    EXPECT_EQ(reports[0]["url"], "http://h/a.7z");
    EXPECT_EQ(reports[0]["file"], "a.7z");
    EXPECT_EQ(reports[0]["data"], data);
    EXPECT_EQ(reports[1]["kind"], "fail");
    EXPECT_EQ(reports[1]["reason"], "r");
    EXPECT_EQ(reports[2]["code"], 0);
    EXPECT_EQ(reports[2]["data"], "broken");
}

TEST_F(AdminTest, UploadsShowProgressAndGetCopiesTheObject)
{
    // 3,000,000 bytes make two parts of at most 2 MiB: 2,097,152 bytes and the remaining 902,848.
    // That is the partCount of 2 expected below.
    const std::string bytes = randomBytes(3000000, 9);
    ASSERT_TRUE(uploadWhole("a.7z", bytes));
    const std::string token = tokenFor("b.7z");
    const std::string id = initiate("b.7z", token);
    // Only part 1 is sent, and parts count from 0. So one part and five bytes have been received,
    // yet the run of parts without a gap from the start is still 0 long.
    ASSERT_EQ(putPart("b.7z", token, id, 1, "later"), 200);
    const Json uploads = runJson({"uploads", "--order", "asc"})["items"];
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["name"], "a.7z");
    EXPECT_EQ(uploads[0]["state"], "complete");
    EXPECT_EQ(uploads[0]["partCount"], 2);
    EXPECT_EQ(uploads[0]["size"], 3000000);
    EXPECT_EQ(uploads[1]["uploadId"], id);
    EXPECT_EQ(uploads[1]["state"], "receiving");
    EXPECT_EQ(uploads[1]["partsReceived"], 1);
    EXPECT_EQ(uploads[1]["bytesReceived"], 5);
    EXPECT_EQ(uploads[1]["contiguousParts"], 0);

    const std::string out = dataDir() + "/copy.7z";
    const Json got = runJson({"get", "a.7z", "-o", out});
    EXPECT_EQ(got["size"], 3000000);
    EXPECT_EQ(got["sha256"], sha256(bytes));
    std::string copy;
    // The limit of 10 << 20 is 10,485,760 bytes, enough for the 3,000,000 of the copy.
    ASSERT_TRUE(zb::readWholeFile(out, &copy, 10 << 20));
    EXPECT_EQ(sha256(copy), sha256(bytes));
    // An unknown object is a failure of the work and gives 1; a missing -o is a mistake in the
    // command line and gives 2.
    EXPECT_EQ(run({"get", "nothing.7z", "-o", out}).code, 1);
    EXPECT_EQ(run({"get", "a.7z"}).code, 2);
}

TEST_F(AdminTest, FaultCommands)
{
    // The four faults are added in an order that matters: the two for "part" are used up oldest
    // first, and the ones for "report" and "lastpart" between them are not touched by part
    // requests.
    const Json added = runJson({"fault", "--kind", "part", "--status", "500", "--count", "2"});
    EXPECT_EQ(added, Json::parse(R"({"kind":"part","action":"status","value":500,"count":2})"));
    runJson({"fault", "--kind", "report", "--code0"});
    runJson({"fault", "--kind", "lastpart", "--stall", "250"});
    runJson({"fault", "--kind", "part", "--drop"});
    const Json listed = runJson({"fault", "--list"});
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0]["remaining"], 2);
    EXPECT_EQ(listed[3]["action"], "drop");

    const std::string token = tokenFor("f.7z");
    const std::string id = initiate("f.7z", token);
    // The first fault answers two requests with 500 and the next one drops the third, which
    // putPart reports as 0. The fourth finds no fault left for its kind and is stored.
    EXPECT_EQ(putPart("f.7z", token, id, 0, "x"), 500);
    EXPECT_EQ(putPart("f.7z", token, id, 0, "x"), 500);
    EXPECT_EQ(putPart("f.7z", token, id, 0, "x"), 0) << "dropped";
    EXPECT_EQ(putPart("f.7z", token, id, 0, "x"), 200);

    // The count is 4 although both "part" faults have run out by now, so used-up faults are
    // counted as well.
    EXPECT_EQ(runJson({"fault", "--clear"})["clearedFaults"], 4);
    EXPECT_TRUE(runJson({"fault", "--list"}).empty());
    // One token was made in this test, hence 1. The same token that stored a part just before is
    // refused with 403 from here on.
    EXPECT_EQ(runJson({"fault", "--expire-tokens"})["expiredTokens"], 1);
    EXPECT_EQ(putPart("f.7z", token, id, 0, "x"), 403);

    // Refused in turn: an unknown kind, no action at all, --code0 for a kind that does not take it
    // (it was accepted for "report" above), a status of 200, two actions at once, and a count of
    // zero.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"fault", "--kind", "nothing", "--drop"},
          {"fault", "--kind", "part"},
          {"fault", "--kind", "part", "--code0"},
          {"fault", "--kind", "part", "--status", "200"},
          {"fault", "--kind", "part", "--drop", "--stall", "5"},
          {"fault", "--kind", "part", "--drop", "--count", "0"}})
        EXPECT_EQ(run(bad).code, 2) << bad.back();
}

TEST_F(AdminTest, TicketCommandMakesTicketsTheServerAccepts)
{
    const Run r = run({"ticket", "--uid", "77"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The command prints the ticket and a line end; the last character is cut off, or it would
    // become part of the signature sent below.
    const std::string ticket = r.out.substr(0, r.out.size() - 1);
    // Here the ticket travels encoded in the sign parameter and not in the Authorization header.
    // Code 1 is the answer to an accepted one.
    const Json data = Json::parse(apiGet("/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"a.7z\"}") +
                                         "&sign=" + encode(ticket)))["data"];
    EXPECT_EQ(data["code"], 1);
}

TEST_F(AdminTest, EveryCommandHasHelp)
{
    const std::vector<std::vector<std::string>> helps = {
        {"--help"}, {"serve", "--help"}, {"task", "add", "--help"}, {"push", "--help"},
        {"tasks", "--help"}, {"uploads", "--help"}, {"reports", "--help"}, {"get", "--help"},
        {"fault", "--help"}, {"ticket", "--help"}, {"task", "--help"},
    };
    for (const auto& args : helps) {
        // Help has to work without --data and go to standard output with code 0, also for "task",
        // which is not a whole command by itself.
        const Run r = runRaw(args);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.out.rfind("usage: zentu-backend", 0), 0u) << r.out;
    }
    EXPECT_EQ(runRaw({}).code, 2);
    EXPECT_EQ(runRaw({"nothing"}).code, 2);
    EXPECT_EQ(runRaw({"tasks"}).code, 2) << "--data is required";
}

// The built executable, as a script starts it.
class ExecutableTest : public ::testing::Test {
protected:
    TempDir m_dir;
    std::string dir() const { return m_dir.path().toStdString(); }

    bool waitForEndpoints(Json* endpoints)
    {
        // Tries 500 times with 10 ms between, about five seconds in all. The first file that can
        // be read decides: if it does not parse, the answer is false with no further try, so the
        // server has to put the file in place whole.
        for (int i = 0; i < 500; ++i) {
            std::string text;
            if (zb::readWholeFile(dir() + "/endpoints.json", &text)) {
                *endpoints = Json::parse(text, nullptr, false);
                return !endpoints->is_discarded();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(ExecutableTest, ServeWritesEndpointsAndStopsCleanlyOnSigterm)
{
    QProcess process;
    // Port 0 lets the system choose free ports, so tests can run side by side. The real numbers
    // are known only from endpoints.json.
    process.start(ZENTU_BACKEND_EXE, QStringList{"serve", "--data", m_dir.path(), "--api-port", "0",
                                                 "--storage-port", "0"});
    ASSERT_TRUE(process.waitForStarted(5000));
    Json endpoints;
    ASSERT_TRUE(waitForEndpoints(&endpoints));
    const int apiPort = endpoints["apiPort"];
    const int storagePort = endpoints["storagePort"];
    EXPECT_EQ(endpoints["api"], "http://127.0.0.1:" + std::to_string(apiPort));
    EXPECT_EQ(endpoints["storage"], "127.0.0.1:" + std::to_string(storagePort));
    EXPECT_EQ(endpoints["secretFile"], dir() + "/login-secret");
    ASSERT_TRUE(process.waitForReadyRead(5000));
    const std::string line = process.readLine().toStdString();
    // The whole line is compared, line end included, because a script may wait for it and take the
    // addresses from it.
    EXPECT_EQ(line, "zentu-backend listening api=http://127.0.0.1:" + std::to_string(apiPort) +
                        " storage=127.0.0.1:" + std::to_string(storagePort) + "\n");

    httplib::Client client("127.0.0.1", apiPort);
    std::string key;
    std::string error;
    ASSERT_TRUE(zb::loadSecretFile(dir() + "/login-secret", &key, &error)) << error;
    // Signed by the test with the secret read from the server's file, so an accepted ticket shows
    // that this file holds the secret the server checks with.
    const std::string ticket = zb::makeTicket(key, "1", zb::nowSeconds() + 600);
    // The query is {"uid":"1"} written out in percent encoding.
    auto result = client.Get("/1.0/check/isReportNew?data=%7B%22uid%22%3A%221%22%7D", {{"Authorization", ticket}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})");

    // A second server on the same folder refuses to start.
    QProcess second;
    // With ports chosen by the system the two servers cannot clash over a port, so the refusal
    // must come from the shared folder.
    second.start(ZENTU_BACKEND_EXE, QStringList{"serve", "--data", m_dir.path(), "--api-port", "0",
                                                "--storage-port", "0"});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);

    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    // A normal end with code 0 shows that the process handled SIGTERM; a process the signal had
    // killed would be reported as crashed.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // The endpoints file goes when the server stops, so clients do not find addresses nobody
    // answers on. The secret stays, readable and writable by its owner only.
    EXPECT_FALSE(zb::fileExists(dir() + "/endpoints.json"));
    struct stat st;
    ASSERT_EQ(::stat((dir() + "/login-secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExecutableTest, AdminCommandJsonFromTheExecutable)
{
    // Only serve makes a back end's database; here the test does.
    {
        // The inner block closes this connection before the executable opens the same database.
        zb::BackendDb db;
        std::string error;
        ASSERT_TRUE(db.open(dir(), &error)) << error;
    }
    QProcess process;
    process.start(ZENTU_BACKEND_EXE, QStringList{"task", "add", "--data", m_dir.path(), "--uid", "5", "--file",
                                                 kFiles, "--json"});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0);
    const Json added = Json::parse(process.readAllStandardOutput().toStdString());
    EXPECT_EQ(added["logId"], "1");

    QProcess help;
    help.start(ZENTU_BACKEND_EXE, QStringList{"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("usage: zentu-backend"));
}

TEST_F(ExecutableTest, AGivenSecretFileIsUsed)
{
    const std::string secret = dir() + "/my-secret";
    ASSERT_TRUE(zb::writeFileAtomically(secret, std::string(64, 'a') + "\n", 0600));
    QProcess process;
    // The data folder is a subfolder and the secret lies outside it, so a login-secret inside it
    // could only be one the server had made itself. The check further down expects none.
    process.start(ZENTU_BACKEND_EXE, QStringList{"serve", "--data", m_dir.path() + "/data", "--api-port", "0",
                                                 "--storage-port", "0", "--secret-file",
                                                 QString::fromStdString(secret)});
    ASSERT_TRUE(process.waitForStarted(5000));
    m_dir.path();
    Json endpoints;
    // Waits about five seconds at most. Running out of time is not noticed here but by the read
    // below, which then fails.
    for (int i = 0; i < 500 && !zb::fileExists(dir() + "/data/endpoints.json"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text;
    ASSERT_TRUE(zb::readWholeFile(dir() + "/data/endpoints.json", &text));
    endpoints = Json::parse(text);
    EXPECT_EQ(endpoints["secretFile"], secret);
    EXPECT_FALSE(zb::fileExists(dir() + "/data/login-secret"));
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0);
}

// The fault table is read only while faults wait, after a sign of a new
// one, or once a second otherwise.
TEST(FaultGateTest, LooksOnlyWhenAFaultMayWait)
{
    TempDir dir;
    const std::string stamp = zb::FaultGate::stampFileIn(dir.path().toStdString());
    zb::FaultGate gate;
    gate.watchStamp(stamp);
    uint64_t ticket = 0;
    // mustLook() says whether to read the fault table and hands out a number; looked() gives that
    // number back together with whether faults are left. While some are left, the gate keeps
    // asking for a look.
    ASSERT_TRUE(gate.mustLook(&ticket)) << "the first request looks";
    gate.looked(ticket, false);
    EXPECT_FALSE(gate.mustLook(&ticket)) << "nothing waits, nothing was added";

    gate.raise();
    ASSERT_TRUE(gate.mustLook(&ticket)) << "added through this process";
    gate.looked(ticket, true);
    ASSERT_TRUE(gate.mustLook(&ticket)) << "one is left";
    gate.looked(ticket, false);
    EXPECT_FALSE(gate.mustLook(&ticket));

    // Two adds by other processes, each seen by its stamp.
    for (int i = 0; i < 2; ++i) {
        // The stamp file stands in for another process that adds a fault. Two rounds show that a
        // second touch right after the first is still noticed.
        ASSERT_TRUE(zb::FaultGate::touch(stamp));
        ASSERT_TRUE(gate.mustLook(&ticket)) << "stamp " << i;
        gate.looked(ticket, false);
        EXPECT_FALSE(gate.mustLook(&ticket));
    }

    // An add raised while a look was under way is looked for again.
    ASSERT_FALSE(gate.mustLook(&ticket));
    // This number is from before the raise. Handing it back with "nothing left" must not cancel
    // the raise, or a fault added between reading the table and reporting on it would be missed.
    const uint64_t before = ticket;
    gate.raise();
    gate.looked(before, false);
    EXPECT_TRUE(gate.mustLook(&ticket));
    gate.looked(ticket, false);

    // Whatever came unannounced (a lost notification) is seen within a second.
    zb::advanceClockForTests(1);
    EXPECT_TRUE(gate.mustLook(&ticket));
    gate.looked(ticket, false);
    EXPECT_FALSE(gate.mustLook(&ticket));
    zb::resetClockForTests();
}

// A database made before its schema had a version: the admin commands leave
// it alone and say why, `serve` brings it up to date once, and from then on
// opening it writes nothing.
TEST_F(AdminTest, AnOlderSchemaIsMigratedByServeOnlyAndOnce)
{
    // This task is the data that has to survive: it is looked for again after the migration.
    ASSERT_EQ(run({"task", "add", "--uid", "12345", "--file", kFiles}).code, 0);
    stopServer();
    {
        zb::SqliteConnection old;
        std::string error;
        ASSERT_TRUE(old.open(zb::BackendDb::fileIn(dataDir()), &error)) << error;
        // Taking away the version table and one column leaves a schema from before versions were
        // kept.
        ASSERT_TRUE(old.exec("DROP TABLE schema_version; ALTER TABLE uploads DROP COLUMN completing_at"))
            << old.lastError();
    }
    const Run refused = run({"tasks"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("the database's schema is older than this zentu-backend's (version 2); "
                               "`zentu-backend serve` brings it up to date when it starts"),
              std::string::npos)
        << refused.err;

    startServer();
    const Run listed = run({"tasks"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("12345"), std::string::npos) << listed.out;
    // Current now: another start changes nothing in the database.
    stopServer();
    // Returns the schema row as one string, read over a connection of its own. It includes
    // updated_at, so a row written again with the same version and digest still shows as a change.
    const auto changes = [this] {
        zb::SqliteConnection c;
        std::string error;
        EXPECT_TRUE(c.open(zb::BackendDb::fileIn(dataDir()), &error)) << error;
        zb::SqlStatement st(c, "SELECT version, digest, updated_at FROM schema_version");
        EXPECT_TRUE(st.step());
        return std::to_string(st.integer(0)) + " " + st.text(1) + " " + std::to_string(st.integer(2));
    };
    const std::string row = changes();
    // Without this step a rewrite within the same second could leave the same updated_at and go
    // unnoticed.
    zb::advanceClockForTests(5);
    startServer();
    EXPECT_EQ(run({"uploads"}).code, 0);
    EXPECT_EQ(changes(), row);
    zb::resetClockForTests();

    // A newer back end's database is refused by both.
    stopServer();
    {
        zb::SqliteConnection newer;
        std::string error;
        ASSERT_TRUE(newer.open(zb::BackendDb::fileIn(dataDir()), &error)) << error;
        ASSERT_TRUE(newer.exec("UPDATE schema_version SET version = 99"));
    }
    const Run tooNew = run({"tasks"});
    EXPECT_EQ(tooNew.code, 1);
    EXPECT_NE(tooNew.err.find("the database's schema is version 99, newer than this zentu-backend's 2"),
              std::string::npos)
        << tooNew.err;
    // A separate server object, because this start is meant to fail and the test needs its return
    // value and error text. The fixture's own server stays stopped.
    zb::BackendServer server;
    zb::ServeOptions options;
    options.dataDir = dataDir();
    options.apiPort = 0;
    options.storagePort = 0;
    std::string error;
    EXPECT_FALSE(server.start(options, &error));
    EXPECT_NE(error.find("newer than this zentu-backend's 2"), std::string::npos) << error;
}

// The open-file limit shared out: polls get what the reserve leaves.
TEST(DescriptorBudgetTest, PollsGetWhatTheReserveLeaves)
{
    struct Case {
        size_t limit, requested, reserve, polls;
        bool cut;
    };
    // Limit 20000 less the reserve of 4096 leaves 15904 polls. Requesting 0 takes all of that and
    // is not a cut; requesting 20000 gets 15904 and is one; requesting 5000 is met in full. Small
    // limits keep a smaller reserve: 700 less 256 leaves 444, and 300 is split into 150 and 150.
    for (const Case& c : {Case{20000, 0, 4096, 15904, false}, Case{20000, 20000, 4096, 15904, true},
                          Case{20000, 5000, 4096, 5000, false}, Case{700, 0, 256, 444, false},
                          Case{300, 0, 150, 150, false}, Case{1048576, 0, 4096, 1044480, false}}) {
        const zb::DescriptorBudget budget(c.limit, c.requested);
        EXPECT_EQ(budget.reserve(), c.reserve) << c.limit;
        EXPECT_EQ(budget.polls(), c.polls) << c.limit;
        EXPECT_EQ(budget.pollsCut(), c.cut) << c.limit;
        // The listeners together leave the process an eighth of the reserve.
        EXPECT_LE(budget.apiConnections() + budget.storageConnections() + budget.consoleConnections() +
                      budget.reserve() / 8,
                  c.limit)
            << c.limit;
    }
    EXPECT_EQ(zb::DescriptorBudget(20000, 0).describe(),
              "15904 waiting polls (open-file limit 20000, 4096 kept for other requests)");
}
