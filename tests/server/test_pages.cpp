// The operator's paged lists and collections on both engines: the same
// keyset pages, sorts, searches and counts from SQLite and PostgreSQL.
#include "enginefixture.h"

#include "console/adminactions.h"
#include "console/listings.h"
#include "state/db.h"

#include <mutex>
#include <set>

using Json = nlohmann::ordered_json;

namespace {

// Fills a database through the server's own handle and reads it back through the listing
// functions, following cursors from page to page. Small page limits force many page breaks, so a
// lost, repeated or misplaced row shows up in the row counts or the order. The second test builds
// a collection whose members are in different states and checks its summary counts against the
// rows themselves.
const char* const kFiles = R"([{"type":"log","file":{"zentu.log":""}}])";

class PagesTest : public EngineFixture {};

// Every row of a list, page after page.
std::vector<Json> walk(const std::function<zb::ApiResult(const zb::ListParams&)>& list, zb::ListParams params)
{
    // The loop ends when "next" is no longer a string; the cap of 50 pages stops a cursor that
    // never ends. Since this function returns a value, a bad status uses EXPECT and a break, as
    // ASSERT works only in void functions.
    std::vector<Json> rows;
    for (int pages = 0; pages < 50; ++pages) {
        const zb::ApiResult page = list(params);
        EXPECT_EQ(page.status, 200) << page.body.dump();
        if (page.status != 200)
            break;
        for (const Json& item : page.body["items"])
            rows.push_back(item);
        if (!page.body["next"].is_string())
            break;
        // Only the cursor changes between pages; limit, sort and filters stay as the caller gave
        // them.
        params["cursor"] = page.body["next"].get<std::string>();
    }
    return rows;
}

} // namespace

TEST_P(PagesTest, ListsPageSortAndSearchAlike)
{
    zb::BackendDb& db = server().db();
    for (int i = 0; i < 45; ++i) {
        int64_t logId = 0;
        // Gives users 1 to 12 in turn, and the suffix to five names: 0, 10, 20, 30 and 40.
        ASSERT_TRUE(db.addTask("Task_" + std::to_string(i) + (i % 10 == 0 ? "_100%" : ""), std::to_string(1 + i % 12),
                               kFiles, 0, &logId));
    }
    const auto tasks = [&db](const zb::ListParams& p) { return zb::listTasks(db, p); };
    // 45 rows at 7 a page make six full pages and one of 3. The default order is newest first, so
    // logId runs from 45 down to 1.
    std::vector<Json> rows = walk(tasks, {{"limit", "7"}});
    ASSERT_EQ(rows.size(), 45u);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i]["logId"], std::to_string(45 - i));
    // By user as a number (12 after 9), ties by logId; the pages agree with one read.
    rows = walk(tasks, {{"limit", "5"}, {"sort", "uid"}, {"order", "asc"}});
    // 45 rows fill exactly nine pages of 5, so the end must also be found after a full last page.
    ASSERT_EQ(rows.size(), 45u);
    std::vector<std::pair<uint64_t, uint64_t>> order;
    for (const Json& r : rows)
        order.emplace_back(std::stoull(r["uid"].get<std::string>()), std::stoull(r["logId"].get<std::string>()));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.back().first, 12u);
    // Search is case-blind, and % is itself.
    EXPECT_EQ(walk(tasks, {{"q", "task_4"}}).size(), 6u); // 4, 40..44
    EXPECT_EQ(walk(tasks, {{"q", "100%"}}).size(), 5u);
    // If the underscore matched any character, Task_21, Task_31 and Task_41 would be found too,
    // giving 18.
    EXPECT_EQ(walk(tasks, {{"q", "_1"}}).size(), 15u); // Task_1, Task_1x and the four "_100%"

    // Uploads in arrival order, one host per user, the audit log.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(db.addUpload("up" + std::to_string(i), "u" + std::to_string(i) + ".7z", "7", 1000));
    rows = walk([&db](const zb::ListParams& p) { return zb::listUploads(db, p); }, {{"limit", "2"}, {"order", "asc"}});
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rows[i]["uploadId"], "up" + std::to_string(i));
    ASSERT_TRUE(db.notePoll("7", 10558, 5000));
    ASSERT_TRUE(db.notePoll("7", 10744, 6000));
    ASSERT_TRUE(db.notePoll("8", 10558, 4000));
    // Three poll notes become two rows, as user 7's two apps are merged. A limit of 1 puts the
    // page break between the users.
    rows = walk([&db](const zb::ListParams& p) { return zb::listClients(db, p, 7000); }, {{"limit", "1"}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["uid"], "7");
    // The later of user 7's two polls, at 5000 and 6000.
    EXPECT_EQ(rows[0]["lastPollMs"], 6000);
    EXPECT_EQ(rows[0]["apps"].size(), 2u);
}

TEST_P(PagesTest, CollectionCountsEqualTheirRows)
{
    zb::BackendDb& db = server().db();
    // Declared before the actions object that uses it, so it is destroyed after it.
    std::mutex lock;
    zb::AdminActions actions(db, nullptr, lock, nullptr);
    const zb::Actor actor{"t", "admin", "local"};
    Json uids = Json::array();
    for (int i = 1; i <= 120; ++i)
        uids.push_back(std::to_string(i));
    const zb::ApiResult made = actions.addCollection(
        actor, Json{{"name", "c"}, {"uids", uids}, {"files", Json::parse(kFiles)}, {"push", false}});
    ASSERT_EQ(made.status, 201) << made.body.dump();
    const std::string id = made.body["id"];
    // Some listed, some failed, some done.
    std::vector<int64_t> listed;
    for (const zb::MemberRecord& m : db.members(std::stoll(id))) {
        // Members 1 to 30 become listed, 31 to 40 failed and 41 to 100 done; 101 to 120 are left
        // untouched and count as waiting.
        const int uid = std::stoi(m.uid);
        if (uid <= 30)
            listed.push_back(m.task.logId);
        else if (uid <= 40)
            ASSERT_TRUE(db.markTaskFailed(m.task.logId, "压缩失败"));
        else if (uid <= 100)
            ASSERT_TRUE(db.markTaskDone(m.task.logId, "http://h/x" + m.uid + ".7z"));
    }
    ASSERT_TRUE(db.noteTasksListed(listed, 1000));
    const zb::ApiResult shown = actions.showCollection(id);
    EXPECT_EQ(shown.body["counts"],
              Json::parse(R"({"waiting":20,"listed":30,"uploading":0,"done":60,"failed":10,"cancelled":0,"expired":0})"));
    // 120 rows at 17 a page give seven full pages and a last one with a single row.
    const std::vector<Json> rows = walk([&](const zb::ListParams& p) { return actions.members(id, p); }, {{"limit", "17"}});
    ASSERT_EQ(rows.size(), 120u);
    std::map<std::string, int> byRow;
    for (const Json& r : rows)
        ++byRow[r["status"].get<std::string>()];
    // A status that no row has reads as 0 from the map, which matches the zero counts such as
    // "uploading".
    for (const auto& [status, count] : shown.body["counts"].items())
        EXPECT_EQ(byRow[status], count.get<int>()) << status;
    EXPECT_EQ(walk([&](const zb::ListParams& p) { return actions.members(id, p); }, {{"status", "listed"}}).size(), 30u);
    const zb::ApiResult cancelled = actions.cancelCollection(actor, id);
    // The 20 waiting and 30 listed tasks are cancelled; the 60 done and 10 failed ones are not
    // counted.
    EXPECT_EQ(cancelled.body["cancelledTasks"], 50);
}

ZENTU_INSTANTIATE_FOR_ENGINES(PagesTest);
