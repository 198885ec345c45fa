// The admin API on the console listener of a real back end, through an
// ordinary HTTP client: the token check, every route's answer, cancel and
// delete, and retention moved through the server's clock.
#include "backendfixture.h"

#include "state/db.h"

#include "admin/cli.h"
#include "base/clock.h"
#include "base/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

using Json = nlohmann::ordered_json;

namespace {

// Used in two ways: spliced into request bodies as a JSON array, and compared as text with the
// "file" an answer gives back. The compact spelling therefore matters, since an added blank could
// break the comparison.
const char* const kFiles = R"([{"type":"log","file":{"zentu.log":""}}])";

} // namespace

// The helpers reach the same back end by two ways, HTTP in call and expect, the command line in
// cli and cliTable, so a test can compare both answers. The port is read from the server at each
// call, so a test may restart the server and go on.
class ConsoleApiTest : public BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The option is set after the base set-up, hence the restart that makes it take effect.
        options().consolePort = 0;
        restartServer();
        m_token = server().adminToken();
        // A fatal failure in SetUp keeps the test body from running. The tests count on this
        // length when they build wrong tokens, such as one of 64 zeros or one character too many.
        ASSERT_EQ(m_token.size(), 64u);
    }

    // The default authorization is a marker, not a header value: it is replaced by "Bearer " and
    // the current m_token. An empty string sends no Authorization header, and other text is sent
    // as it stands. A method that is neither GET nor POST goes out as DELETE.
    httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& authorization = "<token>")
    {
        httplib::Client client("127.0.0.1", server().consolePort());
        client.set_read_timeout(20, 0);
        httplib::Headers headers;
        if (authorization == "<token>")
            headers.emplace("Authorization", "Bearer " + m_token);
        else if (!authorization.empty())
            headers.emplace("Authorization", authorization);
        if (method == "GET")
            return client.Get(path.c_str(), headers);
        if (method == "POST")
            return client.Post(path.c_str(), headers, body, "application/json");
        return client.Delete(path.c_str(), headers);
    }

    // The JSON of an answer that must have `status`.
    Json expect(int status, const std::string& method, const std::string& path, const std::string& body = "")
    {
        auto r = call(method, path, body);
        // Without an answer there is no status to read, so the failure is recorded and a null JSON
        // value returned; the test itself goes on.
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return {};
        }
        EXPECT_EQ(r->status, status) << method << " " << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        // The false turns exceptions off: text that is not JSON gives a discarded value, which the
        // next line reports together with the body.
        auto json = Json::parse(r->body, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << r->body;
        return json;
    }

    // Runs the command inside the test process on the server's data folder, with --json so the
    // output can be compared with an HTTP answer. The arguments are taken by value because the two
    // options are appended to them. An exit code other than 0 fails the test and shows the error
    // text.
    Json cli(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--data", dataDir(), "--json"});
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(zb::runBackendCommand(args, out, err), 0) << err.str();
        return Json::parse(out.str());
    }

    // The same run without --json, for tests of the table a person reads.
    std::string cliTable(const std::vector<std::string>& command)
    {
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--data", dataDir()});
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(zb::runBackendCommand(args, out, err), 0) << err.str();
        return out.str();
    }

    // Archives written by Python's zipfile, with zipfile's own listing.
    std::string makeZips()
    {
        // The script writes the archives and expected.json, its listing of them, into this folder,
        // so the back end's zip reader is compared with an independent one.
        const std::string folder = dataDir() + "/zips";
        zb::makeFolders(folder, 0700);
        const std::string command = std::string(ZENTU_PYTHON) + " " + ZENTU_CONSOLE_TESTS + "/makezips.py " + folder;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return folder;
    }

    // An upload left with one part, as a client that went away leaves it.
    std::string startUpload(const std::string& name, const std::string& uid = "12345")
    {
        const std::string token = tokenFor(name, uid);
        const std::string id = initiate(name, token);
        // The upload is never completed, so it stays in the state "receiving". The text is 10
        // bytes long, the number later tests expect as the bytes received.
        EXPECT_EQ(putPart(name, token, id, 0, "first part"), 200);
        return id;
    }

    std::string m_token;
};

// Sends seven wrong authorizations to each of 15 routes, 105 requests that must all end in the
// same 401, and then one request per route with the right token.
TEST_F(ConsoleApiTest, EveryRouteWantsTheAdminToken)
{
    struct stat st {};
    ASSERT_EQ(::stat((dataDir() + "/admin-token").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the token file may be read and
    // written by its owner and by no one else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const char* const routes[][2] = {
        {"GET", "/api/tasks"}, {"POST", "/api/tasks"}, {"POST", "/api/tasks/1/push"},
        {"POST", "/api/tasks/1/cancel"}, {"GET", "/api/uploads"}, {"GET", "/api/objects"},
        {"GET", "/api/objects/a.7z"}, {"GET", "/api/objects/a.7z/entries"}, {"POST", "/api/objects/a.7z/delete"},
        {"GET", "/api/reports"}, {"GET", "/api/clients"}, {"GET", "/api/retention"},
        {"POST", "/api/retention"}, {"POST", "/api/retention/run"}, {"GET", "/api/nothing"},
    };
    // Near misses as well as plain mistakes: no header, another token of the right length, the
    // right one with a character added or its first one removed, the wrong scheme, the bare token
    // without a scheme, and a scheme without a token.
    const std::string wrong[] = {"", "Bearer " + std::string(64, '0'), "Bearer " + m_token + "0",
                                 "Bearer " + m_token.substr(1), "Basic " + m_token, m_token, "Bearer "};
    for (const auto& route : routes) {
        for (const std::string& authorization : wrong) {
            auto r = call(route[0], route[1], "{}", authorization.empty() ? "" : authorization);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401) << route[0] << " " << route[1] << " with [" << authorization << "]";
            EXPECT_EQ(r->body, "{\"error\":\"an admin token is needed: Authorization: Bearer <token>\"}\n");
        }
        // Only the token check is tested here. Task 1 and a.7z do not exist and /api/nothing is no
        // route, so an answer such as 404 is fine as long as it is not 401.
        auto r = call(route[0], route[1], "{}");
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 401) << route[0] << " " << route[1];
    }
    // The same token after a restart: it is kept in the data folder.
    const std::string before = m_token;
    // With port 0 the restarted server may listen on another port, so endpoints.json is compared
    // with the port in use now, not with one noted before.
    restartServer();
    EXPECT_EQ(server().adminToken(), before);
    std::string fileText;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/endpoints.json", &fileText));
    EXPECT_EQ(Json::parse(fileText)["console"], "http://127.0.0.1:" + std::to_string(server().consolePort()));
}

// These requests carry no Authorization header, because the page must load before anyone can type
// a token into its login form. The data behind it still needs the token.
TEST_F(ConsoleApiTest, ThePageIsPublicAndMayRunOnlyItsOwnScript)
{
    for (const char* path : {"/", "/console.js", "/console.css"}) {
        auto r = call("GET", path, "", "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
        // The policy has no 'unsafe-inline', so a browser runs scripts from the server's own files
        // and refuses inline ones. The page must keep to that, which the checks below for a bare
        // script element and an onclick attribute make sure of.
        EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                  "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    auto page = call("GET", "/", "", "");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<form id=\"login-form\""), std::string::npos);
    EXPECT_NE(page->body.find("<script src=\"/console.js\" defer></script>"), std::string::npos);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_EQ(page->body.find(" onclick="), std::string::npos);
    // Task ids and reasons come from outside and may hold markup, as the next test's task id does.
    // Assigned through innerHTML they would be parsed as elements. The script must not name
    // localStorage either, where a stored token would outlive the browser session.
    auto script = call("GET", "/console.js", "", "");
    EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(script->body.find("localStorage"), std::string::npos);
    EXPECT_EQ(call("GET", "/other.html", "", "")->status, 404);
    EXPECT_EQ(call("POST", "/", "", "")->status, 404);
}

// Follows two tasks through their states. The log ids count from 1 in a new database, so the first
// task is 1 and the second 2, and the paths below rely on that.
TEST_F(ConsoleApiTest, TasksAreCreatedListedPushedAndCancelled)
{
    const Json made = expect(201, "POST", "/api/tasks",
                             R"({"uid":"12345","size":"50","taskId":"<script>alert(1)</script>","files":)" +
                                 std::string(kFiles) + "}");
    EXPECT_EQ(made["logId"], "1");
    EXPECT_EQ(made["taskId"], "<script>alert(1)</script>");
    // The array sent as "files" comes back in "file" as one string of JSON text, not as an array.
    EXPECT_EQ(made["file"], kFiles);
    EXPECT_EQ(made["size"], "50");
    EXPECT_EQ(made["state"], "pending");
    // The request did not say "push": a task made through the console is pushed unless the body
    // says false, as the next one does.
    EXPECT_EQ(made["pushed"], true);
    EXPECT_EQ(made["seq"], 1);
    // The user id may be a JSON number as well as a string. Left-out fields get defaults: the size
    // becomes "0" and the task id is made up, 20 characters long.
    const Json quiet = expect(201, "POST", "/api/tasks", R"({"uid":7,"push":false,"files":[{"type":"dump","file":{}}]})");
    EXPECT_EQ(quiet["pushed"], false);
    EXPECT_EQ(quiet["size"], "0");
    EXPECT_EQ(quiet["taskId"].get<std::string>().size(), 20u);

    // Pairs of a bad body and the exact error. The user ids "0" and "x" fail differently: "0" is a
    // whole number but no user id, while "x" is already refused as a number.
    const struct {
        const char* body;
        const char* error;
    } refused[] = {
        {"[]", "the body must be a JSON object"},
        {"{\"uid\":\"0\",\"files\":[]}", "\"uid\" must be a user id from 1 to 18446744073709551615"},
        {"{\"uid\":\"x\",\"files\":[]}", "\"uid\" must be a whole number from 0 to 18446744073709551615"},
        {"{\"uid\":\"1\"}", "\"files\" must be an array of file descriptions"},
        {"{\"uid\":\"1\",\"size\":-1,\"files\":[]}", "\"size\" must be a whole number from 0 to 2147483647"},
        {"{\"uid\":\"1\",\"taskId\":\"\",\"files\":[{\"type\":\"log\",\"file\":{}}]}", "\"taskId\" must be 1 to 256 bytes of UTF-8 text"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(expect(400, "POST", "/api/tasks", r.body)["error"], r.error) << r.body;

    // Still two tasks, so the refused bodies above left nothing behind.
    EXPECT_EQ(expect(200, "GET", "/api/tasks")["items"].size(), 2u);
    const Json mine = expect(200, "GET", "/api/tasks?uid=7")["items"];
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["logId"], "2");
    EXPECT_EQ(expect(200, "GET", "/api/tasks?taskId=%3Cscript%3Ealert(1)%3C%2Fscript%3E")["items"].size(), 1u);
    EXPECT_EQ(expect(200, "GET", "/api/tasks?state=done")["items"].size(), 0u);

    const Json pushed = expect(200, "POST", "/api/tasks/2/push");
    // The sequence number is 1 again although the first task's push to user 12345 had 1 too: the
    // numbering is not shared between the two users. Task 2 was made without a push, so this is
    // the first one for user 7.
    EXPECT_EQ(pushed, Json::parse(R"({"logId":"2","uid":"7","appId":10558,"seq":1})"));
    const Json cancelled = expect(200, "POST", "/api/tasks/2/cancel");
    EXPECT_EQ(cancelled["state"], "cancelled");
    // Cancelling is not repeatable: the task has left "pending", so a second cancel and a push
    // both conflict with its state. An unknown id, or one that is no number, is a 404 instead.
    EXPECT_EQ(expect(409, "POST", "/api/tasks/2/cancel")["error"], "only a pending task can be cancelled");
    EXPECT_EQ(expect(409, "POST", "/api/tasks/2/push")["error"], "the task is cancelled, not pending");
    EXPECT_EQ(expect(404, "POST", "/api/tasks/99/cancel")["error"], "no such task");
    EXPECT_EQ(expect(404, "POST", "/api/tasks/x/cancel")["error"], "no such task");
    // A cancelled task is no longer handed to its client.
    const Json info = Json::parse(apiGetAs("7", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"7\"}")));
    EXPECT_EQ(info["data"]["isReport"], 0);
    // The command line says what the console says.
    EXPECT_EQ(cli({"tasks"}), expect(200, "GET", "/api/tasks"));
}

// A client reports a failure as a fixed Chinese text, and the back end turns the texts it knows
// into a status and an English meaning. The first task gets a known text and the second an unknown
// one.
TEST_F(ConsoleApiTest, FailuresShowAsTextWithTheirStatusAndMeaning)
{
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","files":)") + kFiles + "}");
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","files":)") + kFiles + "}");
    int status = 0;
    apiGetAs("12345", "/1.0/report/fail?data=" + encode(R"({"reason":"超过设置文件最大值","logId":1})"), &status);
    EXPECT_EQ(status, 200);
    apiGetAs("12345", "/1.0/report/fail?data=" + encode(R"({"reason":"something new","logId":2})"), &status);
    // The default order is newest first, so order=asc is needed for index 0 to be task 1 and index
    // 1 to be task 2.
    const Json tasks = expect(200, "GET", "/api/tasks?order=asc")["items"];
    EXPECT_EQ(tasks[0]["state"], "failed");
    EXPECT_EQ(tasks[0]["reason"], "超过设置文件最大值");
    EXPECT_EQ(tasks[0]["status"], 3);
    EXPECT_EQ(tasks[0]["meaning"], "the archive is over the task's size limit");
    // An unknown reason has no status number, so the field is null rather than a made-up value,
    // and the meaning says that the reason is not known.
    EXPECT_EQ(tasks[1]["status"], nullptr);
    EXPECT_EQ(tasks[1]["meaning"], "a reason this back end does not know");
    const Json page = expect(200, "GET", "/api/reports?order=asc");
    const Json& reports = page["items"];
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["kind"], "fail");
    EXPECT_EQ(reports[0]["reason"], "超过设置文件最大值");
    EXPECT_EQ(reports[0]["status"], 3);
    EXPECT_EQ(reports[0]["code"], 1);
    EXPECT_EQ(cli({"reports", "--order", "asc"}), page);

    const std::string table = cliTable({"tasks"});
    // What it means first, the component's fixed text beside it.
    EXPECT_NE(table.find("the archive is over the task's size limit (status 3: 超过设置文件最大值)"), std::string::npos)
        << table;
    // No escaped bytes in the table: the Chinese text must come out as readable UTF-8.
    EXPECT_EQ(table.find("\\x"), std::string::npos) << table;
}

// Takes one complete and one unfinished upload through the lists, then reads, downloads and
// deletes the stored object. An unfinished upload shows among the uploads but not among the
// objects.
TEST_F(ConsoleApiTest, StoredArchivesAreListedDownloadedAndDeleted)
{
    const std::string zips = makeZips();
    std::string archive;
    ASSERT_TRUE(zb::readWholeFile(zips + "/plain.zip", &archive));
    std::ifstream in(zips + "/expected.json");
    // The expected listing is an array of pairs, the entry's name at index 0 and its size at index
    // 1, in the archive's order.
    const auto expected = Json::parse(in)["plain.zip"];

    const Json task = expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","taskId":"t/1","files":)") + kFiles + "}");
    // The archive name starts with the task id made fit for a file name: "t/1" becomes "t_1". Both
    // uploads are named this way, and the back end must find the task behind them from the name,
    // as the logId and "t/1" in the rows below show.
    const std::string name = "t_1_20261224120000_0a1b.7z";
    ASSERT_TRUE(uploadWhole(name, archive));
    startUpload("t_1_20261224120500_0a1b.7z");

    const Json uploadPage = expect(200, "GET", "/api/uploads?order=asc");
    const Json& uploads = uploadPage["items"];
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["logId"], task["logId"]);
    EXPECT_EQ(uploads[0]["taskId"], "t/1");
    EXPECT_EQ(uploads[0]["state"], "complete");
    EXPECT_EQ(uploads[0]["progress"], "stored, 1 parts, " + std::to_string(archive.size()) + " bytes");
    EXPECT_GT(uploads[0]["lastPartAt"].get<int64_t>(), 0);
    // Parts are counted from 0, and the 10 bytes are the text "first part" that startUpload sent.
    EXPECT_EQ(uploads[1]["progress"], "receiving, part 0, 10 bytes so far");
    EXPECT_EQ(uploads[0]["percent"], 100);
    EXPECT_EQ(uploads[1]["percent"], 100); // its one short part is all of it
    EXPECT_EQ(uploads[1]["logId"], task["logId"]);
    EXPECT_EQ(cli({"uploads", "--order", "asc"}), uploadPage);

    const Json objects = expect(200, "GET", "/api/objects")["items"];
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["name"], name);
    EXPECT_EQ(objects[0]["sha256"], sha256(archive));

    const Json listing = expect(200, "GET", "/api/objects/" + name + "/entries");
    EXPECT_EQ(listing["totalEntries"], expected.size());
    ASSERT_EQ(listing["entries"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listing["entries"][i]["name"], expected[i][0]);
        EXPECT_EQ(listing["entries"][i]["size"], expected[i][1]);
    }
    EXPECT_EQ(listing["entries"][2]["name"], "报告/说明.txt");

    auto download = call("GET", "/api/objects/" + name);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    // The type follows the content, a zip archive, although the name ends in .7z.
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    // Comparing hashes checks the whole body and keeps a failure message short, where the bytes
    // themselves would fill the log.
    EXPECT_EQ(sha256(download->body), sha256(archive));

    // An object that is not a zip archive is listed as an error, not a crash.
    ASSERT_TRUE(uploadWhole("junk.7z", "not a zip archive at all"));
    EXPECT_EQ(expect(422, "GET", "/api/objects/junk.7z/entries")["error"], "not a zip archive (no end record)");

    EXPECT_EQ(expect(200, "POST", "/api/objects/" + name + "/delete"),
              Json::parse("{\"deleted\":\"" + name + "\",\"size\":" + std::to_string(archive.size()) + "}"));
    EXPECT_EQ(expect(404, "POST", "/api/objects/" + name + "/delete")["error"], "no such stored object");
    EXPECT_EQ(expect(404, "GET", "/api/objects/" + name + "/entries")["error"], "no such stored object");
    // A deleted object is gone from each route that takes its name: delete, entries and download
    // all answer 404.
    EXPECT_EQ(call("GET", "/api/objects/" + name)->status, 404);
    // The encoded slash makes the name "../backend.db", which would lead out of the object folder
    // to the database. It must be answered like an object that does not exist.
    EXPECT_EQ(call("GET", "/api/objects/..%2Fbackend.db")->status, 404);
    // What is left is junk.7z: being unreadable as a zip does not stop an object from being stored
    // and listed.
    EXPECT_EQ(expect(200, "GET", "/api/objects")["items"].size(), 1u);
    // The storage listener no longer has it either.
    auto storage = storageClient();
    // The request carries a proper token for this object, so the 404 says that it is missing and
    // not that access was refused.
    auto gone = storage.Get(("/" + name).c_str(), {{"Authorization", tokenFor(name)}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

// Polls three times as one user, twice with application 10558 and once with 10744. The row must
// show 3 polls in total and 2 and 1 in its two applications.
TEST_F(ConsoleApiTest, ClientsShowOneRowPerHostWithItsPolls)
{
    EXPECT_EQ(expect(200, "GET", "/api/clients")["items"], Json::array());
    auto api = apiClient();
    for (const char* app : {"10558", "10744", "10558"}) {
        auto r = api.Get(("/1.0/push/poll?appId=" + std::string(app)).c_str(), {{"Authorization", ticketFor("4242")}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    // Taken after the last poll, so it is an upper bound for the poll time in the row; an exact
    // time could not be known here.
    const int64_t polledBy = zb::nowMillis();
    Json clients = expect(200, "GET", "/api/clients")["items"];
    // The host polls with both application ids; it is one row.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["uid"], "4242");
    EXPECT_EQ(clients[0]["online"], true);
    EXPECT_EQ(clients[0]["polls"], 3);
    EXPECT_LE(clients[0]["lastPollMs"].get<int64_t>(), polledBy);
    ASSERT_EQ(clients[0]["apps"].size(), 2u);
    EXPECT_EQ(clients[0]["apps"][0]["appId"], 10558);
    EXPECT_EQ(clients[0]["apps"][0]["polls"], 2);
    EXPECT_EQ(clients[0]["apps"][1]["appId"], 10744);
    EXPECT_EQ(clients[0]["apps"][1]["polls"], 1);
    EXPECT_EQ(expect(200, "GET", "/api/clients?online=no")["items"], Json::array());
    // Moves the server's clock on by 91 seconds without a poll in between, instead of waiting. The
    // same row turns offline and then matches the online=no filter, which found nothing before.
    zb::advanceClockForTests(91);
    clients = expect(200, "GET", "/api/clients")["items"];
    EXPECT_EQ(clients[0]["online"], false);
    EXPECT_EQ(expect(200, "GET", "/api/clients?online=no")["items"].size(), 1u);
    EXPECT_EQ(cli({"clients"})["items"][0]["uid"], "4242");
}

// Works with two ages: an object and an unfinished upload made before the clock moves three days,
// and another pair made after it. A setting of two days must take the first pair and leave the
// second.
TEST_F(ConsoleApiTest, RetentionDeletesWhatIsOlderThanTheSetting)
{
    EXPECT_EQ(expect(200, "GET", "/api/retention"), Json::parse(R"({"days":0})"));
    ASSERT_TRUE(uploadWhole("old.7z", "old archive"));
    const std::string oldUpload = startUpload("old-partial.7z");
    zb::advanceClockForTests(3 * 86400);
    ASSERT_TRUE(uploadWhole("new.7z", "new archive"));
    const std::string newUpload = startUpload("new-partial.7z");

    // Zero days means that nothing expires: the run deletes nothing, although old.7z is already
    // three days old.
    EXPECT_EQ(expect(200, "POST", "/api/retention/run"),
              Json::parse(R"({"days":0,"deletedObjects":[],"deletedUploads":[]})"));
    // A missing value, a negative one, text, and a number above the limit of 3650 days. None of
    // them may change the setting.
    for (const char* body : {"{}", "{\"days\":-1}", "{\"days\":\"x\"}", "{\"days\":4000}"})
        expect(400, "POST", "/api/retention", body);
    // A number given as a string is accepted, but answered as a number.
    EXPECT_EQ(expect(200, "POST", "/api/retention", R"({"days":"2"})"), Json::parse(R"({"days":2})"));
    EXPECT_EQ(expect(200, "GET", "/api/retention"), Json::parse(R"({"days":2})"));
    // Objects are listed by name, unfinished uploads by upload id.
    EXPECT_EQ(expect(200, "POST", "/api/retention/run"),
              Json::parse(R"({"days":2,"deletedObjects":["old.7z"],"deletedUploads":[")" + oldUpload + "\"]}"));
    Json objects = expect(200, "GET", "/api/objects")["items"];
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["name"], "new.7z");
    // An unfinished upload keeps its parts in a folder named by its id, and that folder must go
    // from the disk too, not just the row from the list.
    EXPECT_FALSE(zb::fileExists(dataDir() + "/uploads/" + oldUpload));
    EXPECT_TRUE(zb::fileExists(dataDir() + "/uploads/" + newUpload));

    // The house-keeping round applies the setting too, and it survives a restart.
    restartServer();
    m_token = server().adminToken();
    // Another three days make new.7z and the second unfinished upload older than the two days set.
    // Nobody asks for a run this time; cleanUp has to apply the stored setting by itself.
    zb::advanceClockForTests(3 * 86400);
    server().cleanUp();
    EXPECT_EQ(expect(200, "GET", "/api/objects")["items"], Json::array());
    EXPECT_EQ(expect(200, "GET", "/api/uploads")["items"].size(), 2u); // the two complete ones keep their history
    EXPECT_FALSE(zb::fileExists(dataDir() + "/uploads/" + newUpload));
}

TEST_F(ConsoleApiTest, ListsArePagedByCursorSortedAndSearched)
{
    // 250 tasks of users 1..25 (uid 10 after 9 when sorted by user).
    for (int i = 1; i <= 250; ++i) {
        int64_t logId = 0;
        // Written straight to the database, which spares 250 requests. The user id is 1 + i % 25,
        // so task 24 goes to user 25 and task 25 to user 1, and each user gets ten tasks.
        ASSERT_TRUE(server().db().addTask("task-" + std::to_string(i), std::to_string(1 + i % 25), kFiles, 0, &logId));
    }
    // Newest first, 100 a page; the pages together are every task once.
    std::vector<std::string> seen;
    std::string cursor;
    int pages = 0;
    do {
        const Json page = expect(200, "GET", "/api/tasks" + (cursor.empty() ? "" : "?cursor=" + cursor));
        EXPECT_EQ(page["limit"], 100);
        EXPECT_EQ(page["sort"], "logId");
        EXPECT_EQ(page["order"], "desc");
        // 250 tasks at 100 a page: pages 0 and 1 are full and page 2 holds the last 50.
        EXPECT_EQ(page["items"].size(), pages < 2 ? 100u : 50u);
        for (const auto& t : page["items"])
            seen.push_back(t["logId"]);
        // "next" is a string while more rows follow and something else on the last page, which
        // ends the loop. The limit of ten pages in the condition stops a cursor that never ends
        // from hanging the test.
        cursor = page["next"].is_string() ? page["next"].get<std::string>() : "";
        ++pages;
    } while (!cursor.empty() && pages < 10);
    ASSERT_EQ(pages, 3);
    ASSERT_EQ(seen.size(), 250u);
    // Newest first without a gap or a repeat: index 0 must be task 250 and index 249 task 1.
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::to_string(250 - i));
    // A task added meanwhile does not shift the pages after a cursor.
    const Json first = expect(200, "GET", "/api/tasks?limit=10");
    int64_t logId = 0;
    ASSERT_TRUE(server().db().addTask("late", "1", kFiles, 0, &logId));
    const Json second = expect(200, "GET", "/api/tasks?limit=10&cursor=" + first["next"].get<std::string>());
    // The first page held 250 to 241. Pages counted by offset would now start with 241 again,
    // because the late task 251 moved the rows down by one; the cursor goes on at 240.
    EXPECT_EQ(second["items"][0]["logId"], "240");
    EXPECT_EQ(expect(200, "GET", "/api/tasks?limit=1000")["items"].size(), 251u);

    // Sorted by user as numbers, then by logId; filters and search.
    const Json byUser = expect(200, "GET", "/api/tasks?sort=uid&order=asc&limit=30");
    // The late task belongs to user 1, who now has 11. With the ten of user 2 that makes 21 rows,
    // so rows 22 to 30 of this page are nine of the ten tasks of user 3.
    EXPECT_EQ(byUser["items"][0]["uid"], "1");
    EXPECT_EQ(byUser["items"][29]["uid"], "3");
    const Json afterUser = expect(200, "GET", "/api/tasks?sort=uid&order=asc&limit=200&cursor=" +
                                                   byUser["next"].get<std::string>());
    EXPECT_EQ(afterUser["items"][0]["uid"], "3");
    // The one of uid 3 left, ten of each of 4..9, then 10 (after 9, not after 1).
    EXPECT_EQ(afterUser["items"][60]["uid"], "9");
    // Index 0 is the last task of user 3 and indexes 1 to 60 are the sixty of users 4 to 9, so
    // user 10 starts at 61. Sorted as text, 10 would have come right after 1.
    EXPECT_EQ(afterUser["items"][61]["uid"], "10");
    EXPECT_EQ(expect(200, "GET", "/api/tasks?uid=10")["items"].size(), 10u);
    // The search ignores case and matches part of the task id, so TASK-25 finds task-25 and
    // task-250, but not task-125.
    const Json found = expect(200, "GET", "/api/tasks?q=TASK-25");
    std::set<std::string> names;
    for (const auto& t : found["items"])
        names.insert(t["taskId"]);
    EXPECT_EQ(names, (std::set<std::string>{"task-25", "task-250"}));
    EXPECT_EQ(expect(200, "GET", "/api/tasks?q=%25")["items"].size(), 0u); // % is searched as itself
    EXPECT_EQ(cli({"tasks", "--search", "TASK-25"}), found);
    // With --all the command is not held to one page of 100 rows and returns the 250 tasks and the
    // late one.
    EXPECT_EQ(cli({"tasks", "--all"})["items"].size(), 251u);
}

// A list refuses a parameter it does not know instead of ignoring it, since a mistyped filter
// would otherwise show too many rows. The errors name the parameter and what it accepts, and the
// exact texts are part of the test.
TEST_F(ConsoleApiTest, FilterMistakesAreRefusedWithWhatIsWrong)
{
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","files":)") + kFiles + "}");
    const Json byCreated = expect(200, "GET", "/api/tasks?sort=createdAt&limit=1");
    const struct {
        const char* path;
        const char* error;
    } refused[] = {
        {"/api/tasks?uid=abc", "uid: \"abc\" is not a user id (a decimal number from 1 to 18446744073709551615)"},
        {"/api/tasks?uid=0", "uid: \"0\" is not a user id (a decimal number from 1 to 18446744073709551615)"},
        {"/api/tasks?state=running", "state: \"running\" is not one of pending, done, failed, cancelled"},
        {"/api/tasks?user=5", "unknown parameter \"user\" (this list takes uid, state, taskId, q, sort, order, limit, cursor)"},
        {"/api/tasks?sort=size", "sort: \"size\" is not one of logId, createdAt, updatedAt, state, taskId, uid"},
        {"/api/tasks?order=up", "order: \"up\" is not one of asc, desc"},
        {"/api/tasks?limit=0", "limit: \"0\" is not a number of rows from 1 to 1000"},
        {"/api/tasks?limit=1001", "limit: \"1001\" is not a number of rows from 1 to 1000"},
        {"/api/tasks?cursor=zz", "cursor: not a cursor of this list (take the \"next\" of the page before)"},
        {"/api/uploads?state=pending", "state: \"pending\" is not one of receiving, complete"},
        {"/api/reports?kind=x", "kind: \"x\" is not one of report, fail"},
        {"/api/reports?logId=a", "logId: \"a\" is not a task's logId (a decimal number from 1)"},
        {"/api/clients?online=maybe", "online: \"maybe\" is not one of yes, no"},
        {"/api/objects?state=x", "unknown parameter \"state\" (this list takes uid, q, sort, order, limit, cursor)"},
    };
    // The same parameter can be right for one list and wrong for another: "pending" is a state of
    // tasks but not of uploads, and the objects have no state at all.
    for (const auto& r : refused)
        EXPECT_EQ(expect(400, "GET", r.path)["error"], r.error) << r.path;
    // A cursor of one sort is refused under another.
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","files":)") + kFiles + "}");
    // Two tasks exist by now, so a page of one row has a next page and therefore a cursor to try
    // elsewhere.
    const Json otherSort = expect(200, "GET", "/api/tasks?sort=createdAt&limit=1");
    ASSERT_TRUE(otherSort["next"].is_string());
    // The cursor remembers the sort it was made under. The request names none, so it runs under
    // the default of logId and desc, which does not fit a cursor made with createdAt.
    EXPECT_EQ(expect(400, "GET", "/api/tasks?cursor=" + otherSort["next"].get<std::string>())["error"],
              "cursor: it belongs to another sort or order than sort=logId&order=desc");
    // The command line says the same, as a usage error.
    std::ostringstream out;
    std::ostringstream err;
    // Exit code 2 marks a usage error, as opposed to 1 when the back end turns down a well-formed
    // command.
    EXPECT_EQ(zb::runBackendCommand({"tasks", "--data", dataDir(), "--uid", "abc"}, out, err), 2);
    EXPECT_EQ(err.str(), "zentu-backend: uid: \"abc\" is not a user id (a decimal number from 1 to 18446744073709551615)\n");
    // Empties the captured text, or the second comparison would see both messages.
    err.str("");
    EXPECT_EQ(zb::runBackendCommand({"tasks", "--data", dataDir(), "--state", "running"}, out, err), 2);
    EXPECT_EQ(err.str(), "zentu-backend: state: \"running\" is not one of pending, done, failed, cancelled\n");
    (void)byCreated;
}

// The first task ends with an uploaded archive and a result report, the second with a failure
// saying that its files do not exist. The rows must show the archive of the one and the files
// asked for by the other.
TEST_F(ConsoleApiTest, TaskRowsSayWhatBecameOfTheirArchiveAndWhatWasMissing)
{
    const Json done = expect(201, "POST", "/api/tasks", R"({"uid":"12345","push":false,"taskId":"t1","files":[{"type":"log","file":{"zentu.log":""}}]})");
    const Json missing = expect(201, "POST", "/api/tasks", R"({"uid":"12345","push":false,"files":[{"type":"log","file":{"a.log":"","client[latest_2]":""}},{"type":"dump","file":{}}]})");
    const std::string name = "t1_20261224120000_0a1b.7z";
    ASSERT_TRUE(uploadWhole(name, "archive bytes"));
    // The report ties the archive to task 1 by its logId, and the row takes its "object" from then
    // on.
    const std::string report = R"({"uid":"12345","url":"http://h/)" + name + R"(","logId":"1","file":")" + name + "\"}";
    int status = 0;
    apiGetAs("12345", "/1.0/report/report?appId=1004&data=" + encode(report), &status);
    ASSERT_EQ(status, 200);
    apiGetAs("12345", "/1.0/report/fail?data=" + encode(R"({"reason":"文件或目录不存在","logId":2})"), &status);
    ASSERT_EQ(status, 200);
    Json tasks = expect(200, "GET", "/api/tasks?order=asc")["items"];
    EXPECT_EQ(tasks[0]["object"], name);
    EXPECT_EQ(tasks[0]["objectStored"], true);
    // One text for each file asked for: the log description names two files and gives two lines,
    // the dump description names none and gives "dump (its default)". The raw string needs the
    // delimiter j because its text contains a closing bracket followed by a quote, which would end
    // a plain one.
    EXPECT_EQ(tasks[1]["missing"], Json::parse(R"j(["log a.log","log client[latest_2]","dump (its default)"])j"));
    // The failure's sender is the signed-in user, shown in the reports.
    const Json reports = expect(200, "GET", "/api/reports?kind=fail")["items"];
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["uid"], "12345");
    expect(200, "POST", "/api/objects/" + name + "/delete");
    tasks = expect(200, "GET", "/api/tasks?order=asc")["items"];
    // The row keeps the archive's name after the deletion and only the stored flag changes, so one
    // can still see what the task had delivered.
    EXPECT_EQ(tasks[0]["object"], name);
    EXPECT_EQ(tasks[0]["objectStored"], false);
    (void)done;
    (void)missing;
}

// Makes one operator of each role, tries the same changes with each of them, and then reads the
// audit log those attempts left. The steps build on one another: the task ids and the rows
// expected at the end follow from the order of the loop.
TEST_F(ConsoleApiTest, OperatorsHaveRolesAndEveryChangeIsAudited)
{
    Json tokens;
    for (const char* role : {"viewer", "operator", "admin"}) {
        const Json made = cli({"operator", "add", std::string("op-") + role, "--role", role});
        EXPECT_EQ(made["name"], std::string("op-") + role);
        EXPECT_EQ(made["role"], role);
        ASSERT_EQ(made["token"].get<std::string>().size(), 64u);
        // The answer to the add command is where the test gets the token from, and it keeps the
        // three by role for the requests below.
        tokens[role] = made["token"];
    }
    // Only the hash is kept: the token is nowhere in the database file.
    std::string dbFile;
    // The last argument raises the size allowed to 64 << 20 bytes, that is 64 MiB, enough for the
    // whole database file.
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/backend.db", &dbFile, 64 << 20));
    EXPECT_EQ(dbFile.find(tokens["viewer"].get<std::string>()), std::string::npos);
    EXPECT_EQ(cli({"operator", "list"})["items"].size(), 3u);

    const auto as = [this](const Json& token, const std::string& method, const std::string& path,
                           const std::string& body = "{}") {
        return call(method, path, body, "Bearer " + token.get<std::string>());
    };
    EXPECT_EQ(Json::parse(as(tokens["viewer"], "GET", "/api/me")->body), Json::parse(R"({"name":"op-viewer","role":"viewer"})"));
    // What each role may change: viewer nothing, operator tasks, admin all.
    const std::string taskBody = std::string(R"({"uid":"7","push":false,"files":)") + kFiles + "}";
    // leastRole is compared with the index in roles below, where viewer is 0, operator 1 and admin
    // 2. A role may make the change when its index is not smaller: 1 lets operator and admin
    // through, 2 the admin alone.
    const struct {
        const char* method;
        const char* path;
        int leastRole; // 1 operator, 2 admin
    } changes[] = {
        {"POST", "/api/tasks", 1},
        {"POST", "/api/tasks/1/push", 1},
        {"POST", "/api/tasks/1/cancel", 1},
        {"POST", "/api/collections", 1},
        {"POST", "/api/collections/1/cancel", 1},
        {"POST", "/api/objects/a.7z/delete", 2},
        {"POST", "/api/retention", 2},
        {"POST", "/api/retention/run", 2},
        {"POST", "/api/operators", 2},
        {"POST", "/api/operators/op-viewer/remove", 2},
        {"GET", "/api/operators", 2},
    };
    // Made with the fixture's own admin token, so the paths with task 1 in the table have a task
    // to act on.
    expect(201, "POST", "/api/tasks", taskBody);
    const char* const roles[] = {"viewer", "operator", "admin"};
    for (int rank = 0; rank < 3; ++rank) {
        for (const auto& change : changes) {
            const std::string path = change.path;
            if (path == "/api/operators/op-viewer/remove" || (path == "/api/operators" && std::string(change.method) == "POST"))
                continue; // below, so the tokens stay
            // A body of zero days is valid for the retention setting and makes the run after it
            // delete nothing. For the other routes it need not be valid, as the checks look only
            // at whether the role was let through.
            auto r = as(tokens[roles[rank]], change.method, change.path,
                        change.path == std::string("/api/tasks") ? taskBody : "{\"days\":0}");
            ASSERT_TRUE(r);
            if (rank < change.leastRole) {
                EXPECT_EQ(r->status, 403) << roles[rank] << " " << change.method << " " << change.path;
            } else {
                // Other refusals are allowed here. The operator cancels task 1 first, for example,
                // so the admin's cancel after it conflicts with the state, which still shows that
                // the role was accepted.
                EXPECT_NE(r->status, 403) << roles[rank] << " " << change.method << " " << change.path;
                EXPECT_NE(r->status, 401);
            }
        }
        // Every role reads.
        for (const char* read : {"/api/tasks", "/api/uploads", "/api/reports", "/api/clients", "/api/objects",
                                 "/api/audit", "/api/retention"})
            EXPECT_EQ(as(tokens[roles[rank]], "GET", read)->status, 200) << roles[rank] << " " << read;
    }
    EXPECT_EQ(Json::parse(as(tokens["viewer"], "POST", "/api/tasks/1/cancel")->body)["error"],
              "the viewer op-viewer may not do this (it needs the role operator)");
    // An operator cannot get more rights by making an admin for himself.
    EXPECT_EQ(as(tokens["operator"], "POST", "/api/operators", R"({"name":"x","role":"admin"})")->status, 403);
    const Json added = Json::parse(as(tokens["admin"], "POST", "/api/operators", R"({"name":"late","role":"viewer"})")->body);
    EXPECT_EQ(added["role"], "viewer");
    // Once the role is accepted the request itself is judged: a name already taken is a conflict,
    // and an unknown role a bad request.
    EXPECT_EQ(as(tokens["admin"], "POST", "/api/operators", R"({"name":"late","role":"viewer"})")->status, 409);
    EXPECT_EQ(as(tokens["admin"], "POST", "/api/operators", R"({"name":"y","role":"root"})")->status, 400);
    EXPECT_EQ(as(tokens["admin"], "POST", "/api/operators/op-viewer/remove")->status, 200);
    EXPECT_EQ(as(tokens["viewer"], "GET", "/api/tasks")->status, 401); // its token is gone at once

    // The audit log: who did what to what, from where; never a token.
    const Json audit = expect(200, "GET", "/api/audit?order=asc&limit=1000");
    std::vector<std::string> actions;
    for (const auto& a : audit["items"]) {
        actions.push_back(a["operator"].get<std::string>() + " " + a["action"].get<std::string>() + " " +
                          a["target"].get<std::string>());
        // rfind with position 0 looks only at the start of the text, so this asks whether the name
        // begins with "cli:". Such rows come from the command line, which has no network address
        // and is recorded as "local".
        if (a["operator"].get<std::string>().rfind("cli:", 0) != 0)
            EXPECT_EQ(a["address"], "127.0.0.1");
        else
            EXPECT_EQ(a["address"], "local");
        for (const auto& t : tokens)
            EXPECT_EQ(a.dump().find(t.get<std::string>()), std::string::npos);
    }
    // The viewer's refused attempt used up no task id: the fixture's admin made task 1, the
    // operator 2 and op-admin 3. The loop below looks for these rows in any position and allows
    // others beside them.
    const std::vector<std::string> wanted = {
        "admin task.add 1", "op-operator task.add 2", "op-operator task.push 1", "op-operator task.cancel 1",
        "op-admin task.add 3", "op-admin retention.set retention", "op-admin retention.apply retention",
        "op-admin operator.add late", "op-admin operator.remove op-viewer"};
    for (const std::string& w : wanted)
        EXPECT_NE(std::find(actions.begin(), actions.end(), w), actions.end()) << w;
    EXPECT_EQ(actions[0].rfind("cli:", 0), 0u); // operator add from the command line
    // This can match only if reading the audit log over HTTP just before left no row of its own.
    EXPECT_EQ(cli({"audit", "--order", "asc", "--limit", "1000"}), audit);
    // op-admin sent three requests to add an operator and one succeeded. The duplicate and the
    // unknown role leave no row under this action.
    EXPECT_EQ(expect(200, "GET", "/api/audit?operator=op-admin&action=operator.add")["items"].size(), 1u);
}

// Goes through the console's actions with the command line while the server runs on the same data
// folder. A change made by a command must show in the next HTTP answer, as the deleted a.7z does.
TEST_F(ConsoleApiTest, EveryConsoleActionHasItsCommandWithTheSameAnswer)
{
    const std::string zips = makeZips();
    std::string archive;
    ASSERT_TRUE(zb::readWholeFile(zips + "/plain.zip", &archive));
    ASSERT_TRUE(uploadWhole("a.7z", archive));
    ASSERT_TRUE(uploadWhole("b.7z", archive));
    EXPECT_EQ(cli({"entries", "a.7z"}), expect(200, "GET", "/api/objects/a.7z/entries"));
    EXPECT_EQ(cli({"objects"}), expect(200, "GET", "/api/objects"));
    const Json deleted = cli({"object", "delete", "a.7z"});
    EXPECT_EQ(deleted, Json::parse("{\"deleted\":\"a.7z\",\"size\":" + std::to_string(archive.size()) + "}"));
    EXPECT_EQ(expect(404, "GET", "/api/objects/a.7z/entries")["error"], "no such stored object");

    const Json made = cli({"task", "add", "--uid", "5", "--file", kFiles});
    EXPECT_EQ(made["state"], "pending");
    // A task added by the command is not pushed by itself, unlike one made through the console, so
    // the push below is the first for this user and has the number 1.
    EXPECT_EQ(made["pushed"], false);
    EXPECT_EQ(made["file"], kFiles);
    const Json pushed = cli({"task", "push", made["logId"]});
    EXPECT_EQ(pushed["seq"], 1);
    const Json cancelled = cli({"task", "cancel", made["logId"]});
    EXPECT_EQ(cancelled["state"], "cancelled");
    Json listed = expect(200, "GET", "/api/tasks")["items"][0];
    // A row of the list carries extra fields worked out for the display. They are taken out so
    // that the rest can be compared with the plain task the cancel command answers.
    for (const char* extra : {"objectStored", "upload", "missing", "listedAtMs", "clientLastSeenMs", "live"})
        listed.erase(extra);
    EXPECT_EQ(cancelled, listed);

    EXPECT_EQ(cli({"retention", "show"}), Json::parse(R"({"days":0})"));
    EXPECT_EQ(cli({"retention", "set", "3"}), Json::parse(R"({"days":3})"));
    EXPECT_EQ(expect(200, "GET", "/api/retention"), Json::parse(R"({"days":3})"));
    zb::advanceClockForTests(4 * 86400);
    // a.7z was deleted above, so b.7z, four days old against a limit of three, is the one object
    // left to expire.
    EXPECT_EQ(cli({"retention", "apply"}), Json::parse(R"({"days":3,"deletedObjects":["b.7z"],"deletedUploads":[]})"));

    // Usage mistakes say what is missing.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* error;
    } mistakes[] = {
        {{"task", "add", "--uid", "5"}, 2, "zentu-backend: --file is required (the task's file descriptions: JSON, or @FILE)\n"},
        {{"task", "cancel"}, 2, "zentu-backend: LOGID is required\n"},
        {{"task", "cancel", "99"}, 1, "zentu-backend: no such task\n"},
        {{"task", "cancel", made["logId"]}, 1, "zentu-backend: only a pending task can be cancelled\n"},
        {{"object", "delete"}, 2, "zentu-backend: NAME is required\n"},
        {{"object", "delete", "nothing.7z"}, 1, "zentu-backend: no such stored object\n"},
        {{"retention", "set", "x"}, 2, "zentu-backend: \"days\" must be a whole number from 0 to 3650\n"},
        {{"retention"}, 2, "zentu-backend: retention needs show, set DAYS or apply\n"},
        {{"operator", "add", "x"}, 2, "zentu-backend: --role is required (viewer, operator or admin)\n"},
        {{"task", "drop"}, 2, "zentu-backend: unknown task command (task add, task cancel, task push)\n"},
    };
    for (const auto& m : mistakes) {
        std::vector<std::string> args = m.args;
        if (args.size() == 1 || args[0] != "retention" || args.size() > 1)
            args.insert(args.end(), {"--data", dataDir()});
        std::ostringstream out;
        std::ostringstream err;
        const int code = zb::runBackendCommand(args, out, err);
        EXPECT_EQ(code, m.code) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        // Compares the first line including its line break, so more help may follow it. Should
        // there be no line break at all, find gives npos, npos + 1 wraps to 0, and the empty text
        // fails the comparison.
        EXPECT_EQ(err.str().substr(0, err.str().find('\n') + 1), m.error) << args[0] << " " << args[1];
    }
}

// A collection gives each of its users a task of their own and counts the states together. The
// test ends one by expiry and another by cancelling, then makes a third from the users who polled
// lately.
TEST_F(ConsoleApiTest, CollectionsAskManyUsersAndEndTogether)
{
    // A collection's body: its members and the file descriptions.
    const auto with = [](const std::string& members) { return "{" + members + ",\"files\":" + kFiles + "}"; };
    // Each body breaks one rule. The limit for the expiry, 7776000 seconds, is 90 days. Sixty
    // seconds of polls are refused because no client has polled yet in this test.
    const struct {
        std::string body;
        const char* error;
    } refused[] = {
        {with(R"("name":"n","uids":[])"), "\"uids\" names no user"},
        {with(R"("name":"n","uids":["7","x"])"), "\"uids\": \"x\" is not a user id (a decimal number from 1)"},
        {with(R"("name":"n")"), "give either \"uids\" (a list of user ids) or \"polledWithinSeconds\" (every user whose client polled within that time)"},
        {with(R"("name":"n","polledWithinSeconds":60)"), "no user's client polled within that time"},
        {with(R"("name":"","uids":["1"])"), "\"name\" must be 1 to 200 bytes of UTF-8 text"},
        {with(R"("name":"n","uids":["1"],"expiresInSeconds":0)"), "\"expiresInSeconds\" must be from 1 to 7776000"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(expect(400, "POST", "/api/collections", r.body)["error"], r.error) << r.body;

    // Pasted text: lines, commas, blanks; a user named twice is asked once.
    const Json made = expect(201, "POST", "/api/collections",
                             with(R"("name":"logs","uids":"11\n12, 13 11\n","expiresInSeconds":3600)"));
    // The text names 11, 12, 13 and 11 again, which makes three users. The \n in the raw string is
    // left for the JSON parser to turn into a line break.
    EXPECT_EQ(made["users"], 3);
    EXPECT_EQ(made["pushed"], 3);
    const std::string id = made["id"];
    Json shown = expect(200, "GET", "/api/collections/" + id);
    EXPECT_EQ(shown["counts"], Json::parse(R"({"waiting":3,"listed":0,"uploading":0,"done":0,"failed":0,"cancelled":0,"expired":0})"));
    // Listed once its client asks for its tasks; each user's task is an ordinary one.
    const Json info = Json::parse(apiGetAs("12", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"12\"}")));
    ASSERT_EQ(info["data"]["taskInfo"].size(), 1u);
    // The tasks of one collection share its task id; the users' own log ids tell them apart.
    EXPECT_EQ(info["data"]["taskInfo"][0]["taskId"], made["taskId"]);
    shown = expect(200, "GET", "/api/collections/" + id);
    EXPECT_EQ(shown["counts"]["listed"], 1);
    const Json listed = expect(200, "GET", "/api/collections/" + id + "/users?status=listed")["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["uid"], "12");
    EXPECT_GT(listed[0]["listedAtMs"].get<int64_t>(), 0);
    EXPECT_EQ(cli({"collection", "show", id}), shown);

    // Past its expiry the tasks still pending end as expired, and no client gets them.
    zb::advanceClockForTests(3601);
    // The clock stands one second past the 3600 allowed, and the house-keeping round is what ends
    // the tasks.
    server().cleanUp();
    shown = expect(200, "GET", "/api/collections/" + id);
    EXPECT_EQ(shown["state"], "expired");
    // All three expire, also the task of user 12 that was already listed: having been handed out
    // does not save a task that is still pending.
    EXPECT_EQ(shown["counts"]["expired"], 3);
    EXPECT_EQ(Json::parse(apiGetAs("11", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"11\"}")))["data"]["isReport"], 0);

    // Bulk cancel; a viewer may not make or cancel one.
    const Json second = expect(201, "POST", "/api/collections", with(R"("name":"more","uids":["21","22"],"push":false)"));
    const std::string viewer = cli({"operator", "add", "v", "--role", "viewer"})["token"];
    // The operator was added by a command while the server was running, and its token works at
    // once, without a restart.
    auto r = call("POST", "/api/collections/" + second["id"].get<std::string>() + "/cancel", "{}", "Bearer " + viewer);
    EXPECT_EQ(r->status, 403);
    r = call("GET", "/api/collections/" + second["id"].get<std::string>() + "/users", "", "Bearer " + viewer);
    EXPECT_EQ(r->status, 200);
    const Json cancelled = expect(200, "POST", "/api/collections/" + second["id"].get<std::string>() + "/cancel");
    // Neither task had ended, so the cancel takes both, and the count of cancelled tasks in the
    // collection agrees.
    EXPECT_EQ(cancelled["cancelledTasks"], 2);
    EXPECT_EQ(cancelled["counts"]["cancelled"], 2);
    EXPECT_EQ(expect(409, "POST", "/api/collections/" + second["id"].get<std::string>() + "/cancel")["error"],
              "the collection is cancelled, not open");
    EXPECT_EQ(expect(404, "GET", "/api/collections/99")["error"], "no such collection");
    EXPECT_EQ(expect(404, "GET", "/api/collections/" + id + "/download")["error"],
              "the collection has no stored archive yet");
    // The logs collection and the one called more; the six refused bodies made none.
    EXPECT_EQ(expect(200, "GET", "/api/collections")["items"].size(), 2u);
    // Every user whose client polled lately.
    auto api = apiClient();
    for (const char* uid : {"31", "32"}) {
        auto polled = api.Get("/1.0/push/poll?appId=10558", {{"Authorization", ticketFor(uid)}});
        ASSERT_TRUE(polled);
    }
    const Json recent = expect(201, "POST", "/api/collections", with(R"("name":"recent","polledWithinSeconds":600)"));
    // Users 31 and 32 polled just now. User 11 asked for tasks after the clock was moved, which is
    // also within the 600 seconds, but such a request does not count as a poll.
    EXPECT_EQ(recent["users"], 2);
}

// Walks one task through created, listed, uploading and failed. Each step is set off by a request
// a real client would make, never by writing the state directly.
TEST_F(ConsoleApiTest, TaskRowsShowTheirLiveStateFromWhatTheBackEndSaw)
{
    expect(201, "POST", "/api/tasks", R"({"uid":"12345","push":false,"taskId":"live","files":[{"type":"log","file":{"a.log":""}}]})");
    // Fetches the list anew at each call, since the live state is worked out from what has
    // happened so far. Index 0 is safe because the test makes a single task.
    const auto row = [this] { return expect(200, "GET", "/api/tasks")["items"][0]; };
    EXPECT_EQ(row()["live"], "created");
    // Zero stands for a client not seen yet, whereas null at the end of the test is for a task
    // that is over.
    EXPECT_EQ(row()["clientLastSeenMs"], 0);
    EXPECT_EQ(row()["listedAtMs"], 0);
    auto api = apiClient();
    auto polled = api.Get("/1.0/push/poll?appId=10558", {{"Authorization", ticketFor("12345")}});
    ASSERT_TRUE(polled);
    apiGetAs("12345", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"12345\"}"));
    Json r = row();
    EXPECT_EQ(r["live"], "listed");
    EXPECT_GT(r["listedAtMs"].get<int64_t>(), 0);
    EXPECT_GT(r["clientLastSeenMs"].get<int64_t>(), 0);
    const std::string name = "live_20261224120000_0a1b.7z";
    // The name starts with the task id "live" and the upload comes from the task's user 12345,
    // startUpload's default.
    startUpload(name);
    r = row();
    EXPECT_EQ(r["live"], "uploading");
    EXPECT_EQ(r["upload"]["partsReceived"], 1);
    EXPECT_EQ(r["upload"]["bytesReceived"], 10);
    apiGetAs("12345", "/1.0/report/fail?data=" + encode(R"({"reason":"压缩失败","logId":1})"));
    r = row();
    // The unfinished upload is still there, but the reported failure wins over "uploading".
    EXPECT_EQ(r["live"], "failed");
    EXPECT_EQ(r["meaning"], "packing the archive failed");
    EXPECT_EQ(r["clientLastSeenMs"], nullptr);
}

// The retention setting governs the audit log too. Two rows are written before the clock moves
// three days, the added task and the setting itself, and two after it, the cancel and the run.
TEST_F(ConsoleApiTest, TheAuditLogIsKeptAsLongAsTheRetentionSays)
{
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","push":false,"files":)") + kFiles + "}");
    expect(200, "POST", "/api/retention", R"({"days":2})");
    zb::advanceClockForTests(3 * 86400);
    expect(200, "POST", "/api/tasks/1/cancel");
    // The run removes the two old rows and records itself, so its own "retention.apply" is the
    // last row left.
    expect(200, "POST", "/api/retention/run");
    std::vector<std::string> actions;
    const Json audit = expect(200, "GET", "/api/audit?order=asc");
    for (const auto& a : audit["items"])
        actions.push_back(a["action"]);
    // The rows older than two days are gone; the newer stay.
    EXPECT_EQ(actions, (std::vector<std::string>{"task.cancel", "retention.apply"}));
}

// The back end with a certificate (made at build time): every listener, the
// console's too, speaks https.
class ConsoleTlsTest : public BackendFixture {
protected:
    // The options are set before the base set-up, so the server starts with the certificate
    // straight away and needs no restart, unlike in ConsoleApiTest.
    void SetUp() override
    {
        options().tlsCertFile = ZENTU_CONSOLE_TEST_CERT;
        options().tlsKeyFile = ZENTU_CONSOLE_TEST_KEY;
        options().consolePort = 0;
        BackendFixture::SetUp();
    }
};

TEST_F(ConsoleTlsTest, TheConsoleSpeaksHttpsWhenTheBackEndHasACertificate)
{
    EXPECT_EQ(server().consoleUrl(), "https://127.0.0.1:" + std::to_string(server().consolePort()));
    httplib::SSLClient tls("127.0.0.1", server().consolePort());
    // The certificate the server uses is also given as the authority to check it against. With
    // verification on, a server showing a different one would fail at the handshake.
    tls.set_ca_cert_path(ZENTU_CONSOLE_TEST_CERT);
    tls.enable_server_certificate_verification(true);
    auto refused = tls.Get("/api/tasks");
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    // A 401 is an answer from the API, so the secure connection itself worked and the token check
    // holds behind it as well.
    EXPECT_EQ(refused->status, 401);
    auto listed = tls.Get("/api/tasks", {{"Authorization", "Bearer " + server().adminToken()}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(Json::parse(listed->body)["items"], Json::array());
    // No plain-text answer on the same port.
    httplib::Client plain("127.0.0.1", server().consolePort());
    plain.set_read_timeout(5, 0);
    auto clear = plain.Get("/");
    // Either outcome is accepted, no answer or an error status, because a TLS server may just drop
    // a connection that starts with plain text.
    EXPECT_TRUE(!clear || clear->status != 200);
}

// An archive of long control-character names (each one six bytes in JSON)
// does not make a larger answer: names are cut and marked, and the list
// stops at the answer's bound.
TEST_F(ConsoleApiTest, TheEntryListOfHostileNamesIsBounded)
{
    const std::string path = dataDir() + "/names.zip";
    const std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for i in range(8):\n"
        "        z.writestr('\\x01' * 60000 + str(i), b'')\n"
        "    for i in range(3000):\n"
        "        z.writestr('\\x02' * 600 + str(i), b'')\n";
    // The doubled backslashes reach the script as \x01 and \x02, so Python makes the control
    // characters. It writes 8 names of 60001 characters and then 3000 of 601 to 604.
    ASSERT_TRUE(zb::writeFileAtomically(dataDir() + "/names.py", script, 0600));
    ASSERT_EQ(std::system((std::string(ZENTU_PYTHON) + " " + dataDir() + "/names.py " + path).c_str()), 0);
    std::string archive;
    ASSERT_TRUE(zb::readWholeFile(path, &archive, 64 << 20));
    ASSERT_TRUE(uploadWhole("names.7z", archive));

    auto answer = call("GET", "/api/objects/names.7z/entries");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    // The bound is 4 MiB, with 4096 bytes allowed for what stands around the entries.
    EXPECT_LE(answer->body.size(), 4u * 1024 * 1024 + 4096) << "bytes in the answer";
    const Json listing = Json::parse(answer->body);
    EXPECT_EQ(listing["totalEntries"], 3008);
    EXPECT_EQ(listing["truncated"], true);
    ASSERT_GT(listing["entries"].size(), 100u);
    // A name cut to 512 characters still takes 512 * 6 = 3072 bytes in JSON. 4 MiB hold at most
    // 1365 of those, so the list must stop well before 3008, while totalEntries above still gives
    // the full count.
    EXPECT_LT(listing["entries"].size(), 3008u);
    const Json& first = listing["entries"][0];
    EXPECT_EQ(first["name"].get<std::string>(), std::string(512, '\x01'));
    EXPECT_EQ(first["nameCut"], true);
    // The length is that of the name before the cut: 60000 control characters and the digit 0.
    EXPECT_EQ(first["nameLength"], 60001);
    // Index 8 is the first of the second group, after the eight long names. Its 600 characters and
    // one digit make 601, which is over 512 and so cut as well.
    const Json& later = listing["entries"][8];
    EXPECT_EQ(later["nameCut"], true);
    EXPECT_EQ(later["nameLength"], 601);
}
