// Stored objects sealed at rest: what lies in objects/ is not the archive,
// every reader (downloads, ranges, `get`) gets the archive back, a changed
// byte fails the read of its chunk only, plain objects of older installs
// stay readable and `rotate` seals everything with a new key.
#include "backendfixture.h"

#include "admin/admincommands.h"
#include "base/files.h"
#include "state/db.h"

#include <sys/stat.h>

#include <sstream>

namespace {

constexpr size_t kHeader = 32;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSealedChunk = kChunk + 28;

// Text an archive of logs might hold, so a leak of plain bytes shows.
std::string logText(size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "2026-12-25T12:00:00 diagnostic line " + std::to_string(line) + " of the collected log\n";
    text.resize(size);
    return text;
}

struct CommandRun {
    int code = 0;
    std::string out;
    std::string err;
};

CommandRun runCommand(int (*command)(const zb::Args&, std::ostream&, std::ostream&), const zb::Args& args)
{
    std::ostringstream out;
    std::ostringstream err;
    CommandRun r;
    r.code = command(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

} // namespace

class SealingTest : public BackendFixture {
protected:
    std::string objectFile(const std::string& name)
    {
        zb::ObjectRecord object;
        EXPECT_TRUE(server().db().findObject(name, &object)) << name;
        return dataDir() + "/objects/" + object.fileName;
    }

    std::string rawObject(const std::string& name)
    {
        std::string raw;
        EXPECT_TRUE(zb::readWholeFile(objectFile(name), &raw, 16 << 20));
        return raw;
    }

    // A download, whole or of `range` ("bytes=A-B"); no answer or a cut one gives "".
    httplib::Result download(const std::string& name, const std::string& range = std::string())
    {
        httplib::Headers headers{{"Authorization", tokenFor(name)}};
        if (!range.empty())
            headers.emplace("Range", range);
        return storageClient().Get(("/" + name).c_str(), headers);
    }

    CommandRun runGet(const std::string& name, const std::string& target)
    {
        return runCommand(zb::runGet, {name, "--data", dataDir(), "-o", target});
    }
};

TEST_F(SealingTest, StoredBytesAreSealedAndEveryReaderGetsTheArchiveBack)
{
    const std::string archive = logText(5000000);
    ASSERT_TRUE(uploadWhole("logs.7z", archive));

    const std::string raw = rawObject("logs.7z");
    EXPECT_NE(raw, archive);
    EXPECT_EQ(raw.find("diagnostic line"), std::string::npos);
    EXPECT_EQ(raw.find("collected log"), std::string::npos);
    EXPECT_EQ(raw.rfind("ZOBJSEAL", 0), 0u);

    // The key file: the server's own, one key, owner only.
    std::string key;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/objects-key", &key));
    EXPECT_EQ(key.size(), 65u);
    struct stat st {};
    ASSERT_EQ(::stat((dataDir() + "/objects-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto whole = download("logs.7z");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == archive);
    auto across = download("logs.7z", "bytes=2097100-2097200"); // across parts and chunks
    ASSERT_TRUE(across);
    EXPECT_EQ(across->status, 206);
    EXPECT_EQ(across->body, archive.substr(2097100, 101));

    const std::string copy = dataDir() + "/copy.7z";
    const CommandRun r = runGet("logs.7z", copy);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string copied;
    ASSERT_TRUE(zb::readWholeFile(copy, &copied, 16 << 20));
    EXPECT_TRUE(copied == archive);
    EXPECT_EQ(r.out, "wrote 5000000 bytes to " + copy + " (sha256 " + sha256(archive) + ")\n");
    zb::ObjectRecord object;
    ASSERT_TRUE(server().db().findObject("logs.7z", &object));
    EXPECT_EQ(object.size, 5000000);
    EXPECT_EQ(object.sha256, sha256(archive));

    // The size a client sees in the file information is the archive's.
    auto info = storageClient().Get("/logs.7z?fileinformation", {{"Authorization", tokenFor("logs.7z")}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, R"({"filestatus":"0","size":"5000000"})");
}

// A byte changed at rest fails its chunk: a read that covers it is refused
// with the reason, a read of other chunks opens only those and succeeds.
TEST_F(SealingTest, AChangedByteFailsOnlyTheReadsOfItsChunk)
{
    const std::string archive = logText(600000); // chunks 0..9
    ASSERT_TRUE(uploadWhole("a.7z", archive));
    std::string raw = rawObject("a.7z");
    raw[kHeader + 3 * kSealedChunk + 100] ^= 0x01;
    ASSERT_TRUE(zb::writeFileAtomically(objectFile("a.7z"), raw, 0600));

    const struct {
        size_t from;
        size_t to; // inclusive
        bool readable;
    } ranges[] = {
        {0, 99, true},
        {kChunk, 3 * kChunk - 1, true},          // chunks 1 and 2
        {4 * kChunk + 5, 4 * kChunk + 5, true},   // chunk 4
        {9 * kChunk, archive.size() - 1, true},   // the last chunk
        {3 * kChunk, 3 * kChunk, false},          // the changed chunk
        {2 * kChunk + 10, 4 * kChunk, false},     // across it
    };
    for (const auto& range : ranges) {
        const std::string what = std::to_string(range.from) + "-" + std::to_string(range.to);
        auto answer = download("a.7z", "bytes=" + what);
        if (range.readable) {
            ASSERT_TRUE(answer) << what;
            EXPECT_EQ(answer->status, 206) << what;
            EXPECT_EQ(answer->body, archive.substr(range.from, range.to - range.from + 1)) << what;
        } else {
            EXPECT_TRUE(!answer || answer->body != archive.substr(range.from, range.to - range.from + 1)) << what;
        }
    }
    auto whole = download("a.7z");
    EXPECT_TRUE(!whole || whole->body != archive);
    const std::string log = serverLog();
    EXPECT_NE(log.find("download of a.7z ended: chunk 3 of the stored object fails authentication"),
              std::string::npos);

    const std::string copy = dataDir() + "/copy.7z";
    const CommandRun r = runGet("a.7z", copy);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zentu-backend: cannot copy the object: chunk 3 of the stored object fails authentication: "
                     "its bytes were changed or damaged\n");
    EXPECT_FALSE(zb::fileExists(copy));
}

// A sealed part changed at rest before the complete: the complete opens what
// it joins, so it refuses with the chunk and keeps no object.
TEST_F(SealingTest, ACompleteOfAChangedPartStoresNothing)
{
    const std::string archive = logText(2 * 1024 * 1024 + 70000); // parts 0 and 1
    const std::string token = tokenFor("c.7z");
    const std::string id = initiate("c.7z", token);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(putPart("c.7z", token, id, 0, archive.substr(0, 2 * 1024 * 1024)), 200);
    ASSERT_EQ(putPart("c.7z", token, id, 1, archive.substr(2 * 1024 * 1024)), 200);
    const std::string part = dataDir() + "/uploads/" + id + "/1.part";
    std::string raw;
    ASSERT_TRUE(zb::readWholeFile(part, &raw, 4 << 20));
    raw[kSealedChunk + 100] ^= 0x01; // the part's second chunk: chunk 33 of the object
    ASSERT_TRUE(zb::writeFileAtomically(part, raw, 0600));

    std::string body;
    EXPECT_EQ(complete("c.7z", token, id, 2, &body), 500);
    EXPECT_NE(body.find("the sealed object does not open: chunk 33 of the stored object fails authentication"),
              std::string::npos)
        << body;
    zb::ObjectRecord object;
    EXPECT_FALSE(server().db().findObject("c.7z", &object));
    EXPECT_EQ(zb::folderEntries(dataDir() + "/objects").size(), 0u);
}

// An object stored before objects were sealed (plain in objects/) is read as
// it is; `rotate` then seals it and every other object with a new key, the
// older key staying in the file, while the server goes on serving them.
TEST_F(SealingTest, PlainObjectsStayReadableAndRotateSealsEverythingWithANewKey)
{
    const std::string old = logText(300000);
    const std::string sealed = logText(2500000).substr(7);
    ASSERT_TRUE(uploadWhole("old.7z", old));
    ASSERT_TRUE(uploadWhole("new.7z", sealed));
    ASSERT_TRUE(zb::writeFileAtomically(objectFile("old.7z"), old, 0600));
    auto plain = download("old.7z");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->body == old);
    EXPECT_EQ(runGet("old.7z", dataDir() + "/old.copy").code, 0);

    std::string keysBefore;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/objects-key", &keysBefore));
    const std::string sealedBefore = rawObject("new.7z");

    const CommandRun r = runCommand(zb::runRotate, {"--data", dataDir()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("2 objects sealed again, 0 already current, 0 failed"), std::string::npos) << r.out;

    std::string keysAfter;
    ASSERT_TRUE(zb::readWholeFile(dataDir() + "/objects-key", &keysAfter));
    EXPECT_EQ(keysAfter.size(), 130u);
    EXPECT_EQ(keysAfter.substr(65), keysBefore) << "the older key stays, second";
    struct stat st {};
    ASSERT_EQ(::stat((dataDir() + "/objects-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string rawOld = rawObject("old.7z");
    const std::string rawNew = rawObject("new.7z");
    EXPECT_EQ(rawOld.rfind("ZOBJSEAL", 0), 0u);
    EXPECT_EQ(rawOld.find("diagnostic line"), std::string::npos);
    EXPECT_NE(rawNew.substr(8, 8), sealedBefore.substr(8, 8)) << "another key id";
    // Only the rewritten copies are left in objects/.
    EXPECT_EQ(zb::folderEntries(dataDir() + "/objects").size(), 2u);

    // The running server opens them with the key it had not read yet.
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"old.7z", old}, {"new.7z", sealed}}) {
        auto whole = download(name);
        ASSERT_TRUE(whole) << name;
        EXPECT_TRUE(whole->body == bytes) << name;
        const std::string copy = dataDir() + "/" + name + ".copy";
        EXPECT_EQ(runGet(name, copy).code, 0) << name;
        std::string copied;
        ASSERT_TRUE(zb::readWholeFile(copy, &copied, 8 << 20));
        EXPECT_TRUE(copied == bytes) << name;
    }
    // Each rotation seals everything again with its own new key.
    const CommandRun again = runCommand(zb::runRotate, {"--data", dataDir()});
    EXPECT_NE(again.out.find("2 objects sealed again"), std::string::npos) << again.out;

    // New uploads take the newest key.
    ASSERT_TRUE(uploadWhole("later.7z", old));
    EXPECT_EQ(rawObject("later.7z").substr(8, 8), rawObject("new.7z").substr(8, 8));
}
