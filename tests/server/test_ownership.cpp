// One user against another: every log API request acts for its ticket's
// user, and uploads and stored objects belong to the user who began them.
#include "backendfixture.h"

#include "base/clock.h"
#include "state/db.h"
#include "protocol/tickets.h"

#include <functional>
#include <sstream>

using Json = nlohmann::ordered_json;

namespace {

// Runs requests against a live backend in which Bob owns a task, a stored object and a
// half-finished upload, while Alice holds storage tokens for the same two file names. The
// fixture's setup builds that state before each test. One test sends a table of forbidden requests
// and compares a text snapshot of the database after each of them, then checks that Bob's data can
// still be read. The other two cover what an owner may do with their own data and a ticket
// lifetime bound that changes with a server restart.
const char* const kFiles = R"([{"type":"log","file":{"zentu.log":""}}])";
const std::string kAlice = "111";
const std::string kBob = "222";

struct Answer {
    int status = 0;
    std::string body;
};

// A request that got no response at all becomes status 0 with an empty body, so a later status
// check fails with a readable message instead of reading through an empty result.
Answer answerOf(const httplib::Result& result)
{
    return result ? Answer{result->status, result->body} : Answer{};
}

} // namespace

class OwnershipTest : public BackendFixture {
protected:
    // The order matters: Alice's tokens must be fetched before Bob's uploads take the names,
    // because afterwards the server refuses her a token for either one, as the attempts table
    // below checks. A failed ASSERT here keeps the test body from running on a half-built state.
    void SetUp() override
    {
        BackendFixture::SetUp();
        // Tokens Alice got while the names were still free.
        m_aliceStored = tokenFor("bob-stored.7z", kAlice);
        m_aliceOpen = tokenFor("bob-open.7z", kAlice);

        ASSERT_TRUE(server().db().addTask("TB", kBob, kFiles, 0, &m_bobTask));
        // Kept in a member so the first test can compare the hash of a later download with what
        // was uploaded.
        m_bobBytes = randomBytes(3000, 7);
        ASSERT_TRUE(uploadWhole("bob-stored.7z", m_bobBytes, kBob));
        m_bobOpenToken = tokenFor("bob-open.7z", kBob);
        m_bobUpload = initiate("bob-open.7z", m_bobOpenToken);
        // Part 0 is stored but the upload is never completed, so it stays open for the attempts on
        // it, and the first test can still find part 0 as its last part at the end.
        ASSERT_EQ(putPart("bob-open.7z", m_bobOpenToken, m_bobUpload, 0, std::string(2 * 1024 * 1024, 'b')), 200);
    }

    // Everything a refused attempt might have changed.
    std::string snapshot()
    {
        // The text is only ever compared with another one built here, so the fields need no
        // separators. Recorded reports are left out on purpose of the comparison: a refused report
        // does add a record, as the second test shows.
        std::ostringstream out;
        for (const zb::TaskRecord& t : server().db().listTasks())
            out << t.logId << t.uid << t.state << t.url << t.reason << ";";
        // The part and byte counts reveal a foreign part written into Bob's upload even when its
        // state stays the same, and a newly begun upload would show as an extra record.
        for (const zb::UploadRecord& u : server().db().listUploads())
            out << u.uploadId << u.name << u.uid << u.state << u.partsReceived << u.bytesReceived << ";";
        zb::ObjectRecord object;
        // A missing object adds nothing to the text, so its removal shows up as a difference just
        // as a change of owner or content does.
        if (server().db().findObject("bob-stored.7z", &object))
            out << object.uid << object.sha256 << object.size;
        return out.str();
    }

    // The ticket travels in the Authorization header. Token requests carry theirs in the sign
    // parameter instead, so they are sent with an empty ticket here.
    Answer api(const std::string& ticket, const std::string& pathAndQuery)
    {
        auto client = apiClient();
        return answerOf(client.Get(pathAndQuery.c_str(), {{"Authorization", ticket}}));
    }

    // Any method other than GET or PUT is sent as a POST, and a body given with GET is ignored.
    // The target includes the query string.
    Answer storage(const std::string& method, const std::string& token, const std::string& target,
                   const std::string& body = std::string())
    {
        auto client = storageClient();
        const httplib::Headers headers{{"Authorization", token}};
        if (method == "GET")
            return answerOf(client.Get(target.c_str(), headers));
        if (method == "PUT")
            return answerOf(client.Put(target.c_str(), headers, body, "application/octet-stream"));
        return answerOf(client.Post(target.c_str(), headers, body, "application/json"));
    }

    std::string m_aliceStored;
    std::string m_aliceOpen;
    std::string m_bobBytes;
    std::string m_bobOpenToken;
    std::string m_bobUpload;
    int64_t m_bobTask = 0;
};

TEST_F(OwnershipTest, CrossUserAttemptsAreRefusedAndChangeNothing)
{
    const std::string alice = ticketFor(kAlice);
    const std::string logId = std::to_string(m_bobTask);
    // The uid in the request data is chosen apart from the ticket, so a request can claim to be
    // one user while its ticket belongs to another.
    const auto taskInfo = [](const std::string& uid) {
        return "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"" + uid + "\"}");
    };
    // The logId is Bob's task in both uses. With Bob's uid the claim conflicts with Alice's
    // ticket; with her own uid it matches, and only the ownership of the task is left to refuse
    // the report.
    const auto report = [&](const std::string& uid) {
        return "/1.0/report/report?appId=1004&data=" +
               encode("{\"uid\":\"" + uid + "\",\"url\":\"http://evil.example/x.7z\",\"logId\":\"" + logId +
                      "\",\"file\":\"x.7z\"}");
    };
    const std::string fail = "/1.0/report/fail?data=" + encode("{\"reason\":\"evil\",\"logId\":" + logId + "}");
    const auto token = [&](const std::string& name, const std::string& ticket) {
        return "/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"" + name + "\"}") +
               "&sign=" + encode(ticket);
    };
    // Tickets built with the running server's own key differ from good ones only in their uid or
    // expiry, so a wrong key can't be the reason they are refused.
    const auto key = server().secretKey();
    const int64_t now = zb::nowSeconds();

    struct Attempt {
        const char* what;
        bool envelope; // a log API answer with "code" 0
        // Held as a function so that the request goes out inside the loop, after the first
        // snapshot. The lambdas refer to locals of this test and must not outlive it.
        std::function<Answer()> send;
    };
    const Attempt attempts[] = {
        {"list another's tasks", true, [&] { return api(alice, taskInfo(kBob)); }},
        {"list without a ticket", true, [&] { return api("", taskInfo(kBob)); }},
        {"report another's task as another", true, [&] { return api(alice, report(kBob)); }},
        {"report another's task as oneself", true, [&] { return api(alice, report(kAlice)); }},
        {"report without a ticket", true, [&] { return api("", report(kBob)); }},
        {"fail another's task", true, [&] { return api(alice, fail); }},
        {"fail without a ticket", true, [&] { return api("", fail); }},
        {"token for another's object", true, [&] { return api("", token("bob-stored.7z", alice)); }},
        {"token for another's upload", true, [&] { return api("", token("bob-open.7z", alice)); }},
        {"expired ticket", true,
         [&] { return api(zb::makeTicket(key, kBob, now - 1), taskInfo(kBob)); }},
        {"ticket for ten years", true,
         [&] { return api(zb::makeTicket(key, kBob, now + 10LL * 365 * 86400), taskInfo(kBob)); }},
        {"token with a ticket for ten years", true,
         [&] { return api("", token("new.7z", zb::makeTicket(key, kAlice, now + 10LL * 365 * 86400))); }},
        {"ticket of uid 0", true, [&] { return api(zb::makeTicket(key, "0", now + 600), taskInfo("0")); }},
        {"poll with a ticket of uid 0", false,
         [&] { return api(zb::makeTicket(key, "0", now + 600), "/1.0/push/poll?appId=10558"); }},
        {"part into another's upload", false,
         [&] {
             // The token is one Alice really obtained for this name and the upload id is the real
             // one, so neither an unknown name nor an unknown id can explain the refusal.
             return storage("PUT", m_aliceOpen, "/bob-open.7z?partnumber=0&uploadid=" + m_bobUpload, "evil");
         }},
        {"last part of another's upload", false,
         [&] { return storage("GET", m_aliceOpen, "/bob-open.7z?getlastpart&uploadid=" + m_bobUpload); }},
        {"complete another's upload", false,
         [&] { return storage("POST", m_aliceOpen, "/bob-open.7z?uploadid=" + m_bobUpload, "{\"partcount\":1}"); }},
        {"new upload over another's open upload", false,
         [&] { return storage("POST", m_aliceOpen, "/bob-open.7z?uploads"); }},
        {"overwrite another's object", false, [&] { return storage("POST", m_aliceStored, "/bob-stored.7z?uploads"); }},
        {"download another's object", false, [&] { return storage("GET", m_aliceStored, "/bob-stored.7z"); }},
        {"file information of another's object", false,
         [&] { return storage("GET", m_aliceStored, "/bob-stored.7z?fileinformation"); }},
    };
    const std::string before = snapshot();
    for (const Attempt& attempt : attempts) {
        const Answer answer = attempt.send();
        EXPECT_EQ(answer.status, 403) << attempt.what << ": " << answer.body;
        if (attempt.envelope) {
            const Json root = Json::parse(answer.body, nullptr, false);
            EXPECT_EQ(root["data"]["code"], 0) << attempt.what << ": " << answer.body;
        }
        // Checked after each attempt so the message names the first one that changed something;
        // later attempts would then fail too, since the reference text is never renewed.
        EXPECT_EQ(snapshot(), before) << attempt.what;
    }

    // The owner still has it all.
    const Json own = Json::parse(api(ticketFor(kBob), taskInfo(kBob)).body);
    // Must stop the test on a mismatch, because the next line reads element 0.
    ASSERT_EQ(own["data"]["taskInfo"].size(), 1u);
    EXPECT_EQ(own["data"]["taskInfo"][0]["logId"], logId);
    const Answer download = storage("GET", tokenFor("bob-stored.7z", kBob), "/bob-stored.7z");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(sha256(download.body), sha256(m_bobBytes));
    EXPECT_EQ(lastPart("bob-open.7z", m_bobOpenToken, m_bobUpload), R"({"partnumber":"0"})");
}

TEST_F(OwnershipTest, TheOwnerReportsFailsAndOverwritesTheirOwn)
{
    const std::string bob = ticketFor(kBob);
    // Alice later sends this same data unchanged, so the ticket is the only difference between the
    // accepted report and the refused one.
    const std::string data = "{\"uid\":\"" + kBob + "\",\"url\":\"http://h/bob-stored.7z\",\"logId\":\"" +
                             std::to_string(m_bobTask) + "\",\"file\":\"bob-stored.7z\"}";
    EXPECT_EQ(api(bob, "/1.0/report/report?appId=1004&data=" + encode(data)).body, R"({"data":{"code":1}})");
    EXPECT_EQ(api(bob, "/1.0/report/fail?data=" + encode("{\"reason\":\"r\",\"logId\":" + std::to_string(m_bobTask) + "}"))
                  .body,
              R"({"data":{"code":1}})");
    // A refused report is recorded with its answer, beside the accepted ones.
    api(ticketFor(kAlice), "/1.0/report/report?appId=1004&data=" + encode(data));
    // Three records in the order sent: Bob's report, Bob's failure notice, then Alice's refused
    // report at index 2.
    const auto reports = server().db().listReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].code, 0);
    EXPECT_EQ(reports[2].message, "uid is not the ticket's user");

    const std::string newer = randomBytes(5000, 8);
    // Setup already stored 3000 bytes under this name, so this upload replaces an existing object;
    // the hash below must match the new 5000 bytes.
    ASSERT_TRUE(uploadWhole("bob-stored.7z", newer, kBob));
    const Answer download = storage("GET", tokenFor("bob-stored.7z", kBob), "/bob-stored.7z");
    EXPECT_EQ(sha256(download.body), sha256(newer));
}

TEST_F(OwnershipTest, TheTicketLifetimeBoundIsASetting)
{
    // Asks for a lifetime of an hour, which is over the bound the fixture starts with.
    const std::string longLived = ticketFor(kBob, 3600);
    const std::string query = "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"" + kBob + "\"}");
    EXPECT_EQ(api(longLived, query).status, 403);
    EXPECT_EQ(Json::parse(api(longLived, query).body)["data"]["message"], "ticket lives longer than allowed");
    stopServer();
    // Set between stop and start so the new server runs with it. The ticket made afterwards has a
    // lifetime equal to the bound, which is accepted.
    options().ticketMaxLifetimeSeconds = 3600;
    startServer();
    EXPECT_EQ(api(ticketFor(kBob, 3600), query).status, 200);
}
