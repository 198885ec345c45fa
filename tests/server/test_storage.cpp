// Object storage: the multipart protocol, tokens, names, faults, restarts.
#include "enginefixture.h"

#include "base/clock.h"
#include "state/db.h"
#include "base/files.h"
#include "objects/objectstore.h"

#include <dirent.h>

#include <chrono>
#include <functional>

using Json = nlohmann::ordered_json;

namespace {

// 2 * 1024 * 1024 is 2097152, the size the server announces as "chunk". The tests cut their
// uploads with it, and complete refuses a part before the last one that has any other length.
constexpr size_t kPart = 2 * 1024 * 1024;

// Walks the tree depth first and returns the paths of what it finds, without the folders
// themselves. A folder that cannot be opened adds nothing, so a check that no file is left also
// holds when the folder was never made.
std::vector<std::string> filesBelow(const std::string& folder)
{
    std::vector<std::string> out;
    // A std::function rather than auto, because the lambda has to name itself to go down into
    // subfolders.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        DIR* d = opendir(dir.c_str());
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Without this skip, "." would lead the walk back into the same folder again and
            // again.
            if (name == "." || name == "..")
                continue;
            const std::string path = dir + "/" + name;
            if (e->d_type == DT_DIR)
                walk(path);
            else
                out.push_back(path);
        }
        closedir(d);
    };
    walk(folder);
    return out;
}

} // namespace

// The TEST_P bodies run once per storage engine, so they check through HTTP, the database and the
// fixture's counters. Where the engines differ, as with the hash of a joined object, a test asks
// shared().
class StorageTest : public EngineFixture {
protected:
    // Takes the headers by value so that the token can be added to the caller's own, such as a
    // Range. The result is empty when no answer came, so callers test it before they read through
    // it.
    httplib::Result get(const std::string& path, const std::string& token, httplib::Headers extra = {})
    {
        auto client = storageClient();
        extra.emplace("Authorization", token);
        return client.Get(path.c_str(), extra);
    }
};

// Walks the whole protocol by hand instead of using uploadWhole(), so that each answer's exact
// text is pinned: initiate, three parts, complete, then the reads.
TEST_P(StorageTest, FiveMillionBytesInThreePartsAreStoredAndServed)
{
    const std::string bytes = randomBytes(5000000, 1);
    const std::string token = tokenFor("a.7z");
    auto client = storageClient();
    auto init = client.Post("/a.7z?uploads", {{"Authorization", token}, {"Host", "127.0.0.1"}}, "",
                            "application/x-7z-compressed");
    ASSERT_TRUE(init);
    ASSERT_EQ(init->status, 200);
    const Json answer = Json::parse(init->body);
    const std::string id = answer["uploadid"];
    EXPECT_EQ(id.size(), 32u);
    // The numbers in these answers are JSON strings, not JSON numbers, and the comparison depends
    // on that.
    EXPECT_EQ(answer["chunk"], "2097152");
    EXPECT_EQ(answer["zone"], "127.0.0.1:" + std::to_string(server().storagePort()));

    std::string body;
    EXPECT_EQ(putPart("a.7z", token, id, 0, bytes.substr(0, kPart), &body), 200);
    EXPECT_EQ(body, "{}");
    EXPECT_EQ(putPart("a.7z", token, id, 1, bytes.substr(kPart, kPart)), 200);
    EXPECT_EQ(putPart("a.7z", token, id, 2, bytes.substr(2 * kPart)), 200);
    // 5000000 - 2 * 2097152 = 805696, so the last part is a short one, which only the last may be.
    EXPECT_EQ(bytes.size() - 2 * kPart, 805696u);
    EXPECT_EQ(complete("a.7z", token, id, 3, &body), 200);
    EXPECT_EQ(body, R"({"filestatus":"0"})");

    auto info = get("/a.7z?fileinformation", token);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, R"({"filestatus":"0","size":"5000000"})");
    auto whole = get("/a.7z", token);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(sha256(whole->body), sha256(bytes));
    // Both ends of a Range are inclusive, so this asks for 4 bytes. 2097150 and 2097151 end part
    // 0, 2097152 and 2097153 begin part 1, which shows that the join has no seam.
    auto range = get("/a.7z", token, {{"Range", "bytes=2097150-2097153"}});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->body, bytes.substr(2097150, 4));

    zb::ObjectRecord object;
    ASSERT_TRUE(server().db().findObject("a.7z", &object));
    EXPECT_EQ(object.size, 5000000);
    // The file engine hashes while it joins the parts; S3 joins them itself
    // and the bytes are never read back.
    EXPECT_EQ(object.sha256, shared() ? std::string() : sha256(bytes));
    // The parts are gone once the object is whole.
    for (const auto& path : filesBelow(dataDir() + "/uploads"))
        ADD_FAILURE() << "left behind: " << path;
}

// 4194304 is 2 * 2097152, so the last part is full and no short one marks the end. The object must
// come out complete without an empty third part.
TEST_P(StorageTest, ExactlyTwoFullPartsMakeAnObject)
{
    const std::string bytes = randomBytes(4194304, 2);
    ASSERT_TRUE(uploadWhole("b.7z", bytes));
    zb::ObjectRecord object;
    ASSERT_TRUE(server().db().findObject("b.7z", &object));
    EXPECT_EQ(object.size, 4194304);
}

// A name never uploaded and a name with parts but no complete give the same answer, "filestatus"
// 1. A stored object gives 0. Reading the content before complete is a 404.
TEST_P(StorageTest, FileInformationOfAMissingOrUnfinishedObject)
{
    const std::string token = tokenFor("c.7z");
    auto info = get("/c.7z?fileinformation", token);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, R"({"filestatus":"1"})");
    const std::string id = initiate("c.7z", token);
    ASSERT_EQ(putPart("c.7z", token, id, 0, "abc"), 200);
    EXPECT_EQ(get("/c.7z?fileinformation", token)->body, R"({"filestatus":"1"})");
    EXPECT_EQ(get("/c.7z", token)->status, 404);
}

// The answer is the highest number reachable from 0 without a gap, not the highest one received.
// With 2 stored it is nothing, with 0 and 2 it is 0, with 0, 1 and 2 it jumps to 2, and adding 4
// leaves it at 2.
TEST_P(StorageTest, LastPartIsTheEndOfTheUnbrokenRunFromZero)
{
    const std::string token = tokenFor("d.7z");
    const std::string id = initiate("d.7z", token);
    const std::string full(kPart, 'x');
    int status = 0;
    EXPECT_EQ(lastPart("d.7z", token, id, &status), "{}");
    EXPECT_EQ(status, 200);
    ASSERT_EQ(putPart("d.7z", token, id, 2, full), 200);
    EXPECT_EQ(lastPart("d.7z", token, id), "{}") << "part 0 missing";
    ASSERT_EQ(putPart("d.7z", token, id, 0, full), 200);
    EXPECT_EQ(lastPart("d.7z", token, id), R"({"partnumber":"0"})") << "gap at 1";
    ASSERT_EQ(putPart("d.7z", token, id, 1, full), 200);
    EXPECT_EQ(lastPart("d.7z", token, id), R"({"partnumber":"2"})");
    ASSERT_EQ(putPart("d.7z", token, id, 4, "end"), 200);
    EXPECT_EQ(lastPart("d.7z", token, id), R"({"partnumber":"2"})") << "gap at 3";
}

// An upload id counts only together with the name it was made for. The token for e is valid
// throughout, so the 404s come from the id and not from a refused token.
TEST_P(StorageTest, UnknownAndForeignUploadIdsAreNotFound)
{
    const std::string tokenE = tokenFor("e.7z");
    const std::string tokenF = tokenFor("f.7z");
    const std::string idF = initiate("f.7z", tokenF);
    // The list includes a well-formed id that no initiate returned, one shaped like a path, and a
    // real id that belongs to f.
    for (const std::string& id : {std::string("0123456789abcdef0123456789abcdef"), std::string("../../x"),
                                  std::string(), idF}) {
        int status = 0;
        lastPart("e.7z", tokenE, id, &status);
        EXPECT_EQ(status, 404) << id;
        EXPECT_EQ(putPart("e.7z", tokenE, id, 0, "abc"), 404) << id;
        EXPECT_EQ(complete("e.7z", tokenE, id, 1), 404) << id;
    }
    // Nothing reached f's upload.
    EXPECT_EQ(lastPart("f.7z", tokenF, idF), "{}");
}

// Takes one upload through each refusal and then to success, so it also shows that a refused
// complete leaves the upload open and its parts usable.
TEST_P(StorageTest, CompleteRefusesMissingAndShortPartsAndStoresNothing)
{
    const std::string token = tokenFor("g.7z");
    const std::string id = initiate("g.7z", token);
    const std::string full(kPart, 'a');
    std::string body;
    ASSERT_EQ(putPart("g.7z", token, id, 0, full), 200);
    ASSERT_EQ(putPart("g.7z", token, id, 2, "tail"), 200);
    EXPECT_EQ(complete("g.7z", token, id, 3, &body), 400);
    EXPECT_EQ(body, R"({"error":"part 1 is missing"})");
    // The short part is accepted when it is put, since at that moment it could still be the last
    // one. Only complete, which knows the count, can tell that part 1 of 3 has to be full.
    ASSERT_EQ(putPart("g.7z", token, id, 1, std::string(kPart - 1, 'b')), 200);
    EXPECT_EQ(complete("g.7z", token, id, 3, &body), 400);
    EXPECT_EQ(body, R"({"error":"part 1 has 2097151 bytes, not 2097152"})");
    EXPECT_EQ(complete("g.7z", token, id, 4, &body), 400) << "more parts than sent";
    EXPECT_EQ(get("/g.7z?fileinformation", token)->body, R"({"filestatus":"1"})");
    for (const auto& path : filesBelow(dataDir() + "/objects"))
        ADD_FAILURE() << "stored half: " << path;

    // A re-sent part replaces the short one; then it completes, and a
    // repeated complete (first answer lost) finds the same object.
    ASSERT_EQ(putPart("g.7z", token, id, 1, full), 200);
    EXPECT_EQ(complete("g.7z", token, id, 3, &body), 200);
    EXPECT_EQ(complete("g.7z", token, id, 3, &body), 200);
    // The upload is finished with 3 parts, so a repeat has to name the same count. A different
    // count is a 400, and a new part for the finished upload is a 409.
    EXPECT_EQ(complete("g.7z", token, id, 2, &body), 400);
    EXPECT_EQ(putPart("g.7z", token, id, 0, full), 409);
    EXPECT_EQ(get("/g.7z", token)->body, full + full + "tail");
    // A finished upload still answers for its parts, so a client that lost the answer to complete
    // can go on asking.
    EXPECT_EQ(lastPart("g.7z", token, id), R"({"partnumber":"2"})");
}

// Part 0 is stored first, so a refusal can only come from the body and not from a missing part.
// The bodies cover a missing count, a count of zero, a count that is text, plain nonsense and 5000
// blanks.
TEST_P(StorageTest, BadCompleteBodies)
{
    const std::string token = tokenFor("h.7z");
    const std::string id = initiate("h.7z", token);
    ASSERT_EQ(putPart("h.7z", token, id, 0, "x"), 200);
    auto client = storageClient();
    for (const std::string& body : {std::string(), std::string("{}"), std::string("{\"partcount\":0}"),
                                    std::string("{\"partcount\":\"x\"}"), std::string("nonsense"),
                                    std::string(5000, ' ')}) {
        auto result = client.Post(("/h.7z?uploadid=" + id).c_str(), {{"Authorization", token}}, body, "text/plain");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << body;
    }
}

// Sizes are tried just over the limit (2097153 bytes) and far over it (6291456 bytes), numbers as
// text, negative and too large for 32 bits. None of them may leave a part behind, which the
// closing lastPart checks.
TEST_P(StorageTest, PartsOfBadSizeOrNumber)
{
    const std::string token = tokenFor("i.7z");
    const std::string id = initiate("i.7z", token);
    EXPECT_EQ(putPart("i.7z", token, id, 0, std::string(kPart + 1, 'x')), 413);
    EXPECT_EQ(putPart("i.7z", token, id, 0, std::string(3 * kPart, 'x')), 413);
    EXPECT_EQ(putPart("i.7z", token, id, 0, ""), 400);
    auto client = storageClient();
    for (const char* number : {"x", "-1", "", "99999999999"}) {
        auto result = client.Put(("/i.7z?partnumber=" + std::string(number) + "&uploadid=" + id).c_str(),
                                 {{"Authorization", token}}, "abc", "application/octet-stream");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << number;
    }
    EXPECT_EQ(lastPart("i.7z", token, id), "{}");
    EXPECT_EQ(putPart("i.7z", token, id, 0, "ok"), 200) << "the server still serves";
}

// Sends each kind of request with no token, an unknown one, one for another name, and an expired
// one. A 403 is expected each time, so the token check has to come before the request's own
// errors.
TEST_P(StorageTest, EveryRequestNeedsATokenForItsName)
{
    const std::string token = tokenFor("j.7z");
    const std::string other = tokenFor("k.7z");
    const std::string id = initiate("j.7z", token);
    ASSERT_EQ(putPart("j.7z", token, id, 0, "abc"), 200);
    ASSERT_EQ(complete("j.7z", token, id, 1), 200);
    // The first upload is already complete, which gives the two reads an object to find. This
    // second one stays open for the part, getlastpart and complete requests to aim at.
    const std::string id2 = initiate("j.7z", token);

    struct Request {
        const char* method;
        std::string path;
        std::string body;
    };
    const Request requests[] = {
        {"POST", "/j.7z?uploads", ""},
        {"PUT", "/j.7z?partnumber=0&uploadid=" + id2, "abc"},
        {"GET", "/j.7z?getlastpart&uploadid=" + id2, ""},
        {"POST", "/j.7z?uploadid=" + id2, "{\"partcount\":1}"},
        {"GET", "/j.7z?fileinformation", ""},
        {"GET", "/j.7z", ""},
    };
    const auto send = [&](const Request& r, const std::string& auth, bool withHeader) {
        auto client = storageClient();
        httplib::Headers headers;
        if (withHeader)
            headers.emplace("Authorization", auth);
        httplib::Result result = std::string(r.method) == "GET"    ? client.Get(r.path.c_str(), headers)
                                 : std::string(r.method) == "PUT" ? client.Put(r.path.c_str(), headers, r.body, "x/y")
                                                                   : client.Post(r.path.c_str(), headers, r.body, "x/y");
        // No answer at all becomes 0, which cannot be mistaken for the expected 403.
        return result ? result->status : 0;
    };
    for (const auto& r : requests) {
        EXPECT_EQ(send(r, "", false), 403) << "missing: " << r.path;
        EXPECT_EQ(send(r, "not-a-token", true), 403) << "unknown: " << r.path;
        EXPECT_EQ(send(r, other, true), 403) << "other name: " << r.path;
    }
    // Expiry by time ...
    zb::advanceClockForTests(3601);
    for (const auto& r : requests)
        EXPECT_EQ(send(r, token, true), 403) << "expired: " << r.path;
    // With the clock back, the same token works again on the next line. So expiry by time is
    // judged at each request and does not use the token up.
    zb::resetClockForTests();
    // ... and by the admin command.
    EXPECT_EQ(get("/j.7z?fileinformation", token)->status, 200);
    // At least two tokens are alive here, the one for j.7z and the one for k.7z.
    EXPECT_GE(server().db().expireAllTokens(zb::nowSeconds()), 2);
    EXPECT_EQ(get("/j.7z?fileinformation", token)->status, 403);
    // A fresh token works again.
    EXPECT_EQ(get("/j.7z?fileinformation", tokenFor("j.7z"))->status, 200);
}

// The names try encoded slashes and dots, a blank, a zero byte, 201 characters, a real slash and
// no name at all. Either 400 or 404 will do, because some of these paths may match no route
// instead of reaching the name check.
TEST_P(StorageTest, HostileNamesAreRefusedAndNeverTouchTheFileSystem)
{
    const std::string token = tokenFor("l.7z");
    auto client = storageClient();
    const std::string paths[] = {
        "/..%2F..%2Fetc%2Fpasswd?fileinformation",
        "/%2E%2E?fileinformation",
        "/..?fileinformation",
        "/.?fileinformation",
        "/a%20b?fileinformation",
        "/a%00b?fileinformation",
        "/" + std::string(201, 'n') + "?fileinformation",
        "/a/b?fileinformation",
        "/?fileinformation",
    };
    for (const auto& path : paths) {
        auto result = client.Get(path.c_str(), {{"Authorization", token}});
        ASSERT_TRUE(result) << path;
        EXPECT_TRUE(result->status == 400 || result->status == 404) << path << " -> " << result->status;
    }
    auto post = client.Post("/..%2Fescape?uploads", {{"Authorization", token}}, "", "x/y");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 400);
    // A hostile name cannot even get a token.
    int status = 0;
    apiGet("/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"../escape\"}") + "&sign=" +
               encode(ticketFor("1")),
           &status);
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(zb::fileExists(dataDir() + "/../escape"));
}

// Restarts once between parts and once more before the last part, then again after complete. Each
// step relies on what the server had stored before it went down, not on its memory.
TEST_P(StorageTest, AnUploadSurvivesARestartBetweenParts)
{
    const std::string bytes = randomBytes(5000000, 3);
    const std::string token = tokenFor("m.7z");
    const std::string id = initiate("m.7z", token);
    ASSERT_EQ(putPart("m.7z", token, id, 0, bytes.substr(0, kPart)), 200);
    const int oldPort = server().storagePort();
    restartServer();
    (void)oldPort;
    // The acknowledged part, the upload and the token are all still there.
    EXPECT_EQ(lastPart("m.7z", token, id), R"({"partnumber":"0"})");
    ASSERT_EQ(putPart("m.7z", token, id, 1, bytes.substr(kPart, kPart)), 200);
    restartServer();
    ASSERT_EQ(putPart("m.7z", token, id, 2, bytes.substr(2 * kPart)), 200);
    ASSERT_EQ(complete("m.7z", token, id, 3), 200);
    restartServer();
    auto whole = get("/m.7z", token);
    ASSERT_TRUE(whole);
    EXPECT_EQ(sha256(whole->body), sha256(bytes));
}

// The file-system engine's own folders.
class FileStorageTest : public BackendFixture {
};

// Leaves three kinds of litter: a half-written part in a live upload, an upload folder with no
// upload behind it, and a half-written object. The start must remove these and still keep 0.part,
// which was acknowledged.
TEST_F(FileStorageTest, LeftoversOfAnInterruptedRunAreRemovedAtStart)
{
    const std::string token = tokenFor("n.7z");
    const std::string id = initiate("n.7z", token);
    ASSERT_EQ(putPart("n.7z", token, id, 0, "abc"), 200);
    // The server is stopped before the files are planted, so that the sweep at the next start is
    // what meets them.
    stopServer();
    const std::string folder = dataDir() + "/uploads/" + id;
    ASSERT_TRUE(zb::writeFileAtomically(folder + "/1.part.tmp-deadbeef", "half"));
    ASSERT_TRUE(zb::makeFolders(dataDir() + "/uploads/0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(zb::writeFileAtomically(dataDir() + "/objects/x.tmp-0001", "half"));
    startServer();
    EXPECT_FALSE(zb::fileExists(folder + "/1.part.tmp-deadbeef"));
    EXPECT_FALSE(zb::fileExists(dataDir() + "/uploads/0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(zb::fileExists(dataDir() + "/objects/x.tmp-0001"));
    EXPECT_TRUE(zb::fileExists(folder + "/0.part"));
    EXPECT_EQ(lastPart("n.7z", token, id), R"({"partnumber":"0"})");
}

// With a limit of 100 seconds, the first upload is 50 + 60 = 110 seconds old at the clean-up and
// goes, while the second is 60 and stays. The finished p.7z is as old as the first but is no
// longer an upload.
TEST_P(StorageTest, StaleIncompleteUploadsAreRemoved)
{
    // The limit is set before the restart so that the new server starts with it.
    options().uploadTtlSeconds = 100;
    restartServer();
    const std::string token = tokenFor("o.7z");
    const std::string stale = initiate("o.7z", token);
    ASSERT_EQ(putPart("o.7z", token, stale, 0, "abc"), 200);
    ASSERT_TRUE(uploadWhole("p.7z", "done"));
    zb::advanceClockForTests(50);
    const std::string fresh = initiate("o.7z", token);
    zb::advanceClockForTests(60);
    // Two and not three: the finished upload of p.7z no longer holds parts in the store.
    EXPECT_EQ(storeUploadCount(), 2u);
    server().cleanUp();
    EXPECT_EQ(storeUploadCount(), 1u) << "the stale upload's parts are gone from the store too";
    int status = 0;
    lastPart("o.7z", token, stale, &status);
    EXPECT_EQ(status, 404);
    EXPECT_FALSE(zb::fileExists(dataDir() + "/uploads/" + stale));
    lastPart("o.7z", token, fresh, &status);
    EXPECT_EQ(status, 200);
    zb::ObjectRecord object;
    EXPECT_TRUE(server().db().findObject("p.7z", &object)) << "stored objects stay";
}

TEST_P(StorageTest, ADroppedPartStoresNothingAndTheNextOneGoesThrough)
{
    const std::string token = tokenFor("q.7z");
    const std::string id = initiate("q.7z", token);
    // The last argument is how often the fault strikes. With 1 it hits the first put only, and the
    // same put goes through when repeated.
    ASSERT_TRUE(server().db().addFault("part", "drop", 0, 1));
    EXPECT_EQ(putPart("q.7z", token, id, 0, std::string(kPart, 'z')), 0) << "no answer expected";
    EXPECT_EQ(lastPart("q.7z", token, id), "{}");
    EXPECT_EQ(putPart("q.7z", token, id, 0, std::string(kPart, 'z')), 200);
    EXPECT_EQ(lastPart("q.7z", token, id), R"({"partnumber":"0"})");
}

// Each fault is tied to one operation and strikes once, so the three can be set together and do
// not disturb one another. A put or complete that got an injected status succeeds when repeated.
TEST_P(StorageTest, InjectedStatusesAndStalls)
{
    const std::string token = tokenFor("r.7z");
    const std::string id = initiate("r.7z", token);
    ASSERT_TRUE(server().db().addFault("part", "status", 403, 1));
    ASSERT_TRUE(server().db().addFault("complete", "status", 500, 1));
    ASSERT_TRUE(server().db().addFault("lastpart", "stall", 300, 1));
    EXPECT_EQ(putPart("r.7z", token, id, 0, "abc"), 403);
    EXPECT_EQ(putPart("r.7z", token, id, 0, "abc"), 200);
    EXPECT_EQ(complete("r.7z", token, id, 1), 500);
    // Measured on steady_clock, which the tests' own clock changes do not move. The stall is 300
    // milliseconds, and the check allows 10 less for rounding.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lastPart("r.7z", token, id), R"({"partnumber":"0"})");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_EQ(complete("r.7z", token, id, 1), 200);
}

// The second text is shorter than the first, so any rest of the old content would show in the
// comparison.
TEST_P(StorageTest, ANewUploadReplacesTheStoredObjectWhole)
{
    ASSERT_TRUE(uploadWhole("s.7z", "first version"));
    ASSERT_TRUE(uploadWhole("s.7z", "second"));
    const std::string token = tokenFor("s.7z");
    EXPECT_EQ(get("/s.7z", token)->body, "second");
    EXPECT_EQ(storedObjectCount(), 1u) << "the replaced object is removed";
}

// Covers a part that reached the store while its database row was never written, as when a server
// ends between the two steps. Part 1 is 3000000 - 2097152 = 902848 bytes.
TEST_P(StorageTest, PartsTheStoreHoldsWithoutARowAreFoundAtComplete)
{
    const std::string bytes = randomBytes(3000000, 9);
    const std::string token = tokenFor("t.7z");
    const std::string id = initiate("t.7z", token);
    ASSERT_EQ(putPart("t.7z", token, id, 0, bytes.substr(0, kPart)), 200);
    storePartUnrecorded(id, 1, bytes.substr(kPart));
    // The client is told only of what was recorded...
    EXPECT_EQ(lastPart("t.7z", token, id), R"({"partnumber":"0"})");
    // ...but a complete that names the part finds it in the store.
    std::string body;
    EXPECT_EQ(complete("t.7z", token, id, 2, &body), 200) << body;
    EXPECT_EQ(sha256(get("/t.7z", token)->body), sha256(bytes));
    // Complete has recorded the part it found, so lastPart now counts it too.
    EXPECT_EQ(lastPart("t.7z", token, id), R"({"partnumber":"1"})");
}

// A TEST_P body runs only through an instantiation, so without this line none of the StorageTest
// cases would run on any engine.
ZENTU_INSTANTIATE_FOR_ENGINES(StorageTest);
