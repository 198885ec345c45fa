// The admin API on the console listener of a real back end, through an
// ordinary HTTP client: the token check, every route's answer, cancel and
// delete, and retention moved through the server's clock.
#include "backendfixture.h"

#include "admin/cli.h"
#include "base/clock.h"
#include "base/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using Json = nlohmann::ordered_json;

namespace {

const char* const kFiles = R"([{"type":"log","file":{"zentu.log":""}}])";

} // namespace

class ConsoleApiTest : public BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        options().consolePort = 0;
        restartServer();
        m_token = server().adminToken();
        ASSERT_EQ(m_token.size(), 64u);
    }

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
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return {};
        }
        EXPECT_EQ(r->status, status) << method << " " << path << ": " << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        auto json = Json::parse(r->body, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << r->body;
        return json;
    }

    Json cli(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--data", dataDir(), "--json"});
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(zb::runBackendCommand(args, out, err), 0) << err.str();
        return Json::parse(out.str());
    }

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
        EXPECT_EQ(putPart(name, token, id, 0, "first part"), 200);
        return id;
    }

    std::string m_token;
};

TEST_F(ConsoleApiTest, EveryRouteWantsTheAdminToken)
{
    struct stat st {};
    ASSERT_EQ(::stat((dataDir() + "/admin-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const char* const routes[][2] = {
        {"GET", "/api/tasks"}, {"POST", "/api/tasks"}, {"POST", "/api/tasks/1/push"},
        {"POST", "/api/tasks/1/cancel"}, {"GET", "/api/uploads"}, {"GET", "/api/objects"},
        {"GET", "/api/objects/a.7z"}, {"GET", "/api/objects/a.7z/entries"}, {"POST", "/api/objects/a.7z/delete"},
        {"GET", "/api/reports"}, {"GET", "/api/clients"}, {"GET", "/api/retention"},
        {"POST", "/api/retention"}, {"POST", "/api/retention/run"}, {"GET", "/api/nothing"},
    };
    const std::string wrong[] = {"", "Bearer " + std::string(64, '0'), "Bearer " + m_token + "0",
                                 "Bearer " + m_token.substr(1), "Basic " + m_token, m_token, "Bearer "};
    for (const auto& route : routes) {
        for (const std::string& authorization : wrong) {
            auto r = call(route[0], route[1], "{}", authorization.empty() ? "" : authorization);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401) << route[0] << " " << route[1] << " with [" << authorization << "]";
            EXPECT_EQ(r->body, "{\"error\":\"an admin token is needed: Authorization: Bearer <token>\"}\n");
        }
        auto r = call(route[0], route[1], "{}");
        ASSERT_TRUE(r);
        EXPECT_NE(r->status, 401) << route[0] << " " << route[1];
    }
    // The same token after a restart: it is kept in the data folder.
    const std::string before = m_token;
    restartServer();
    EXPECT_EQ(server().adminToken(), before);
    std::string fileText;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/endpoints.json", &fileText));
    EXPECT_EQ(Json::parse(fileText)["console"], "http://127.0.0.1:" + std::to_string(server().consolePort()));
}

TEST_F(ConsoleApiTest, ThePageIsPublicAndMayRunOnlyItsOwnScript)
{
    for (const char* path : {"/", "/console.js", "/console.css"}) {
        auto r = call("GET", path, "", "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path;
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
    auto script = call("GET", "/console.js", "", "");
    EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(script->body.find("localStorage"), std::string::npos);
    EXPECT_EQ(call("GET", "/other.html", "", "")->status, 404);
    EXPECT_EQ(call("POST", "/", "", "")->status, 404);
}

TEST_F(ConsoleApiTest, TasksAreCreatedListedPushedAndCancelled)
{
    const Json made = expect(201, "POST", "/api/tasks",
                             R"({"uid":"12345","size":"50","taskId":"<script>alert(1)</script>","files":)" +
                                 std::string(kFiles) + "}");
    EXPECT_EQ(made["logId"], "1");
    EXPECT_EQ(made["taskId"], "<script>alert(1)</script>");
    EXPECT_EQ(made["file"], kFiles);
    EXPECT_EQ(made["size"], "50");
    EXPECT_EQ(made["state"], "pending");
    EXPECT_EQ(made["pushed"], true);
    EXPECT_EQ(made["seq"], 1);
    const Json quiet = expect(201, "POST", "/api/tasks", R"({"uid":7,"push":false,"files":[{"type":"dump","file":{}}]})");
    EXPECT_EQ(quiet["pushed"], false);
    EXPECT_EQ(quiet["size"], "0");
    EXPECT_EQ(quiet["taskId"].get<std::string>().size(), 20u);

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

    EXPECT_EQ(expect(200, "GET", "/api/tasks").size(), 2u);
    const Json mine = expect(200, "GET", "/api/tasks?uid=7");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["logId"], "2");
    EXPECT_EQ(expect(200, "GET", "/api/tasks?taskId=%3Cscript%3Ealert(1)%3C%2Fscript%3E").size(), 1u);
    EXPECT_EQ(expect(200, "GET", "/api/tasks?state=done").size(), 0u);

    const Json pushed = expect(200, "POST", "/api/tasks/2/push");
    EXPECT_EQ(pushed, Json::parse(R"({"logId":"2","uid":"7","appId":10558,"seq":1})"));
    const Json cancelled = expect(200, "POST", "/api/tasks/2/cancel");
    EXPECT_EQ(cancelled["state"], "cancelled");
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

TEST_F(ConsoleApiTest, FailuresShowAsTextWithTheirStatusAndMeaning)
{
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","files":)") + kFiles + "}");
    expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","files":)") + kFiles + "}");
    int status = 0;
    apiGetAs("12345", "/1.0/report/fail?data=" + encode(R"({"reason":"超过设置文件最大值","logId":1})"), &status);
    EXPECT_EQ(status, 200);
    apiGetAs("12345", "/1.0/report/fail?data=" + encode(R"({"reason":"something new","logId":2})"), &status);
    const Json tasks = expect(200, "GET", "/api/tasks");
    EXPECT_EQ(tasks[0]["state"], "failed");
    EXPECT_EQ(tasks[0]["reason"], "超过设置文件最大值");
    EXPECT_EQ(tasks[0]["status"], 3);
    EXPECT_EQ(tasks[0]["meaning"], "the archive is over the task's size limit");
    EXPECT_EQ(tasks[1]["status"], nullptr);
    EXPECT_EQ(tasks[1]["meaning"], "a reason this back end does not know");
    const Json reports = expect(200, "GET", "/api/reports");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["kind"], "fail");
    EXPECT_EQ(reports[0]["reason"], "超过设置文件最大值");
    EXPECT_EQ(reports[0]["status"], 3);
    EXPECT_EQ(reports[0]["code"], 1);
    EXPECT_EQ(cli({"reports"}), reports);

    const std::string table = cliTable({"tasks"});
    EXPECT_NE(table.find("超过设置文件最大值 (status 3: the archive is over the task's size limit)"), std::string::npos)
        << table;
    EXPECT_EQ(table.find("\\x"), std::string::npos) << table;
}

TEST_F(ConsoleApiTest, StoredArchivesAreListedDownloadedAndDeleted)
{
    const std::string zips = makeZips();
    std::string archive;
    ASSERT_TRUE(zb::readWholeFile(zips + "/plain.zip", &archive));
    std::ifstream in(zips + "/expected.json");
    const auto expected = Json::parse(in)["plain.zip"];

    const Json task = expect(201, "POST", "/api/tasks", std::string(R"({"uid":"12345","taskId":"t/1","files":)") + kFiles + "}");
    const std::string name = "t_1_20261224120000_0a1b.7z";
    ASSERT_TRUE(uploadWhole(name, archive));
    startUpload("t_1_20261224120500_0a1b.7z");

    const Json uploads = expect(200, "GET", "/api/uploads");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["logId"], task["logId"]);
    EXPECT_EQ(uploads[0]["taskId"], "t/1");
    EXPECT_EQ(uploads[0]["state"], "complete");
    EXPECT_EQ(uploads[0]["progress"], "stored, 1 parts, " + std::to_string(archive.size()) + " bytes");
    EXPECT_GT(uploads[0]["lastPartAt"].get<int64_t>(), 0);
    EXPECT_EQ(uploads[1]["progress"], "receiving, part 0, 10 bytes so far");
    EXPECT_EQ(uploads[0]["percent"], 100);
    EXPECT_EQ(uploads[1]["percent"], 100); // its one short part is all of it
    EXPECT_EQ(uploads[1]["logId"], task["logId"]);
    EXPECT_EQ(cli({"uploads"}), uploads);

    const Json objects = expect(200, "GET", "/api/objects");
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
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(sha256(download->body), sha256(archive));

    // An object that is not a zip archive is listed as an error, not a crash.
    ASSERT_TRUE(uploadWhole("junk.7z", "not a zip archive at all"));
    EXPECT_EQ(expect(422, "GET", "/api/objects/junk.7z/entries")["error"], "not a zip archive (no end record)");

    EXPECT_EQ(expect(200, "POST", "/api/objects/" + name + "/delete"),
              Json::parse("{\"deleted\":\"" + name + "\",\"size\":" + std::to_string(archive.size()) + "}"));
    EXPECT_EQ(expect(404, "POST", "/api/objects/" + name + "/delete")["error"], "no such stored object");
    EXPECT_EQ(expect(404, "GET", "/api/objects/" + name + "/entries")["error"], "no such stored object");
    EXPECT_EQ(call("GET", "/api/objects/" + name)->status, 404);
    EXPECT_EQ(call("GET", "/api/objects/..%2Fbackend.db")->status, 404);
    EXPECT_EQ(expect(200, "GET", "/api/objects").size(), 1u);
    // The storage listener no longer has it either.
    auto storage = storageClient();
    auto gone = storage.Get(("/" + name).c_str(), {{"Authorization", tokenFor(name)}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST_F(ConsoleApiTest, ClientsShowTheirLastPoll)
{
    EXPECT_EQ(expect(200, "GET", "/api/clients"), Json::array());
    auto api = apiClient();
    for (const char* app : {"10558", "10744", "10558"}) {
        auto r = api.Get(("/1.0/push/poll?appId=" + std::string(app)).c_str(), {{"Authorization", ticketFor("4242")}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    const int64_t polledBy = zb::nowMillis();
    Json clients = expect(200, "GET", "/api/clients");
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& c : clients) {
        EXPECT_EQ(c["uid"], "4242");
        EXPECT_EQ(c["online"], true);
        EXPECT_LE(c["lastPollMs"].get<int64_t>(), polledBy);
        EXPECT_EQ(c["polls"], c["appId"] == 10558 ? 2 : 1);
    }
    zb::advanceClockForTests(91);
    clients = expect(200, "GET", "/api/clients");
    EXPECT_EQ(clients[0]["online"], false);
    EXPECT_EQ(clients[1]["online"], false);
}

TEST_F(ConsoleApiTest, RetentionDeletesWhatIsOlderThanTheSetting)
{
    EXPECT_EQ(expect(200, "GET", "/api/retention"), Json::parse(R"({"days":0})"));
    ASSERT_TRUE(uploadWhole("old.7z", "old archive"));
    const std::string oldUpload = startUpload("old-partial.7z");
    zb::advanceClockForTests(3 * 86400);
    ASSERT_TRUE(uploadWhole("new.7z", "new archive"));
    const std::string newUpload = startUpload("new-partial.7z");

    EXPECT_EQ(expect(200, "POST", "/api/retention/run"),
              Json::parse(R"({"days":0,"deletedObjects":[],"deletedUploads":[]})"));
    for (const char* body : {"{}", "{\"days\":-1}", "{\"days\":\"x\"}", "{\"days\":4000}"})
        expect(400, "POST", "/api/retention", body);
    EXPECT_EQ(expect(200, "POST", "/api/retention", R"({"days":"2"})"), Json::parse(R"({"days":2})"));
    EXPECT_EQ(expect(200, "GET", "/api/retention"), Json::parse(R"({"days":2})"));
    EXPECT_EQ(expect(200, "POST", "/api/retention/run"),
              Json::parse(R"({"days":2,"deletedObjects":["old.7z"],"deletedUploads":[")" + oldUpload + "\"]}"));
    Json objects = expect(200, "GET", "/api/objects");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["name"], "new.7z");
    EXPECT_FALSE(zb::fileExists(dataDir() + "/uploads/" + oldUpload));
    EXPECT_TRUE(zb::fileExists(dataDir() + "/uploads/" + newUpload));

    // The house-keeping round applies the setting too, and it survives a restart.
    restartServer();
    m_token = server().adminToken();
    zb::advanceClockForTests(3 * 86400);
    server().cleanUp();
    EXPECT_EQ(expect(200, "GET", "/api/objects"), Json::array());
    EXPECT_EQ(expect(200, "GET", "/api/uploads").size(), 2u); // the two complete ones keep their history
    EXPECT_FALSE(zb::fileExists(dataDir() + "/uploads/" + newUpload));
}

// The back end with a certificate (made at build time): every listener, the
// console's too, speaks https.
class ConsoleTlsTest : public BackendFixture {
protected:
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
    tls.set_ca_cert_path(ZENTU_CONSOLE_TEST_CERT);
    tls.enable_server_certificate_verification(true);
    auto refused = tls.Get("/api/tasks");
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 401);
    auto listed = tls.Get("/api/tasks", {{"Authorization", "Bearer " + server().adminToken()}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(listed->body, "[]\n");
    // No plain-text answer on the same port.
    httplib::Client plain("127.0.0.1", server().consolePort());
    plain.set_read_timeout(5, 0);
    auto clear = plain.Get("/");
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
    ASSERT_TRUE(zb::writeFileAtomically(dataDir() + "/names.py", script, 0600));
    ASSERT_EQ(std::system((std::string(ZENTU_PYTHON) + " " + dataDir() + "/names.py " + path).c_str()), 0);
    std::string archive;
    ASSERT_TRUE(zb::readWholeFile(path, &archive, 64 << 20));
    ASSERT_TRUE(uploadWhole("names.7z", archive));

    auto answer = call("GET", "/api/objects/names.7z/entries");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    EXPECT_LE(answer->body.size(), 4u * 1024 * 1024 + 4096) << "bytes in the answer";
    const Json listing = Json::parse(answer->body);
    EXPECT_EQ(listing["totalEntries"], 3008);
    EXPECT_EQ(listing["truncated"], true);
    ASSERT_GT(listing["entries"].size(), 100u);
    EXPECT_LT(listing["entries"].size(), 3008u);
    const Json& first = listing["entries"][0];
    EXPECT_EQ(first["name"].get<std::string>(), std::string(512, '\x01'));
    EXPECT_EQ(first["nameCut"], true);
    EXPECT_EQ(first["nameLength"], 60001);
    const Json& later = listing["entries"][8];
    EXPECT_EQ(later["nameCut"], true);
    EXPECT_EQ(later["nameLength"], 601);
}
