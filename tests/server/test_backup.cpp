// backup and restore of an embedded install, with the real executable: a
// backup taken while clients upload restores into a folder whose tasks,
// reports and objects are those of the backup's moment; a changed backup or
// a used target folder is refused.
#include "backendfixture.h"
#include "childprocess.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "objects/storagelock.h"
#include "protocol/tickets.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Size of an upload's parts, 2 MiB. The last part may be shorter.
constexpr size_t kPart = 2 * 1024 * 1024;

// The code stays -1 when the program could not be started or ran out of time, so a check for an
// exit code of 0, 1 or 2 fails and err gives the reason.
struct CommandRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the back end's executable to its end (a plain-fork child, which
// ThreadSanitizer follows, unlike QProcess's).
CommandRun command(const QStringList& args, int timeoutMs = 120000)
{
    CommandRun r;
    ChildProcess child;
    if (!child.start(ZENTU_BACKEND_EXE, args)) {
        r.err = "cannot start the back end";
        return r;
    }
    if (!child.waitForFinished(timeoutMs)) {
        r.err = "timed out";
        return r; // the child is killed with `child`
    }
    r.code = child.exitCode();
    r.out = child.standardOutput();
    r.err = child.standardError();
    return r;
}

// A `serve` process on a data folder, on free ports.
class ServeProcess {
public:
    // Port 0 lets the system choose a free port, so the real numbers are not known here; ready()
    // reads them later. A failed start is remembered and reported by ready(), as a constructor has
    // no return value for it.
    explicit ServeProcess(const QString& dir)
        : m_dir(dir.toStdString())
    {
        m_started = m_process.start(ZENTU_BACKEND_EXE,
                                    QStringList{"serve", "--data", dir, "--api-port", "0", "--storage-port", "0"});
    }
    // Leaving the scope ends the server, so a test that returns early on a failed ASSERT does not
    // leave it running on the folder.
    ~ServeProcess() { stop(); }

    // Call this once before the methods that talk to the server: it sets the ports and the key
    // that they use. On failure it returns false with the reason in why.
    bool ready(std::string* why)
    {
        // It writes its first line once it listens.
        if (!m_started || !m_process.waitForOutput(30000)) {
            *why = m_started ? m_process.standardError() : std::string("cannot start the back end");
            return false;
        }
        std::string text;
        if (!zb::readWholeFile(m_dir + "/endpoints.json", &text) || !zb::readWholeFile(m_dir + "/login-secret", &m_secret)) {
            *why = "no endpoints.json or login-secret";
            return false;
        }
        const Json endpoints = Json::parse(text);
        apiPort = endpoints["apiPort"];
        storagePort = endpoints["storagePort"];
        // m_secret first holds the file's text and then the key decoded from its first 64
        // characters, which leaves out the newline at the end. ticket() needs the decoded bytes.
        std::string key;
        zb::fromHex(m_secret.substr(0, 64), &key);
        m_secret = key;
        return true;
    }

    // Asks the process to end and kills it if it has not done so within 20 seconds. It does
    // nothing when the process is not running, so the destructor may follow an explicit call.
    void stop()
    {
        if (!m_process.running())
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Signed with the key from this server's own folder and good for 600 seconds, so a ticket made
    // for a restored folder works just if the secret was restored with it.
    std::string ticket(const std::string& uid) const { return zb::makeTicket(m_secret, uid, zb::nowSeconds() + 600); }

    // Trades a fresh ticket for a storage token for this one object name. An empty string stands
    // for a failure: no answer, a body that is not JSON, or a code other than 1.
    std::string token(const std::string& name, const std::string& uid) const
    {
        httplib::Client client("127.0.0.1", apiPort);
        client.set_read_timeout(30, 0);
        auto r = client.Get("/1.0/check/getToken?appId=1004&data=" +
                            BackendFixture::encode("{\"fileName\":\"" + name + "\"}") +
                            "&sign=" + BackendFixture::encode(ticket(uid)));
        // The "{}" stands in for a missing answer so that there is something to parse; the test of
        // r in the next statement returns before the empty object is indexed.
        const Json root = Json::parse(r ? r->body : std::string("{}"), nullptr, false);
        if (!r || root.is_discarded() || root["data"]["code"] != 1)
            return std::string();
        return root["data"]["token"]["token"].get<std::string>();
    }

    // A method other than POST or PUT is sent as GET, without the body. The client is local to the
    // call, so the uploading threads share no connection when they use one ServeProcess together.
    httplib::Result storage(const std::string& method, const std::string& target, const std::string& token,
                            const std::string& body = std::string()) const
    {
        httplib::Client client("127.0.0.1", storagePort);
        client.set_read_timeout(30, 0);
        const httplib::Headers headers{{"Authorization", token}};
        if (method == "POST")
            return client.Post(target.c_str(), headers, body, "application/x-7z-compressed");
        if (method == "PUT")
            return client.Put(target.c_str(), headers, body, "application/octet-stream");
        return client.Get(target.c_str(), headers);
    }

    // Starts a multipart upload and returns its id, or an empty string if the server gave no
    // answer or a status other than 200.
    std::string initiate(const std::string& name, const std::string& token) const
    {
        auto r = storage("POST", "/" + name + "?uploads", token);
        return r && r->status == 200 ? Json::parse(r->body, nullptr, false).value("uploadid", std::string())
                                     : std::string();
    }

    // Sends the parts from `from` up to but not including `to`, numbered from 0, and stops at the
    // first that fails. Because the range is free, a test can send 0 to 2 now and 2 to 4 after a
    // restore.
    bool putParts(const std::string& name, const std::string& token, const std::string& id, const std::string& bytes,
                  size_t from, size_t to) const
    {
        for (size_t n = from; n < to; ++n) {
            // substr shortens the last part by itself: of 3 * 2 MiB + 77 bytes, part 3 starts at
            // 6291456 and has 77 bytes.
            auto r = storage("PUT", "/" + name + "?partnumber=" + std::to_string(n) + "&uploadid=" + id, token,
                             bytes.substr(n * kPart, kPart));
            if (!r || r->status != 200)
                return false;
        }
        return true;
    }

    // The count is that of the whole upload, including parts sent earlier or to another server
    // process, not just those of the last putParts call.
    bool complete(const std::string& name, const std::string& token, const std::string& id, size_t parts) const
    {
        auto r = storage("POST", "/" + name + "?uploadid=" + id, token,
                         "{\"partcount\":" + std::to_string(parts) + "}");
        return r && r->status == 200;
    }

    // Runs the whole sequence of token, initiate, parts and complete, and gives up at the first
    // step that fails. The part count is rounded up: 300 bytes make one part, 2 MiB + 10 bytes
    // make two.
    bool upload(const std::string& name, const std::string& bytes, const std::string& uid = "12345") const
    {
        const std::string t = token(name, uid);
        const std::string id = t.empty() ? std::string() : initiate(name, t);
        const size_t parts = (bytes.size() + kPart - 1) / kPart;
        return !id.empty() && putParts(name, t, id, bytes, 0, parts) && complete(name, t, id, parts);
    }

    // Returns the body whatever the HTTP status was, or an empty string without an answer, so
    // comparing it with the expected text also catches a lost connection.
    std::string report(const std::string& uid, const std::string& data) const
    {
        httplib::Client client("127.0.0.1", apiPort);
        auto r = client.Get("/1.0/report/report?appId=1004&data=" + BackendFixture::encode(data),
                            {{"Authorization", ticket(uid)}});
        return r ? r->body : std::string();
    }

    // Both ports are 0 until ready() has succeeded.
    int apiPort = 0;
    int storagePort = 0;

private:
    std::string m_dir;
    std::string m_secret;
    ChildProcess m_process;
    bool m_started = false;
};

// Rounds up, so a rest smaller than a part counts as one: 6291533 bytes give 4 parts, while
// exactly 2097152 give 1.
size_t partsOf(const std::string& bytes)
{
    return (bytes.size() + kPart - 1) / kPart;
}

// Runs a listing command of the executable on a data folder and returns its parsed output. It uses
// EXPECT because the fatal ASSERT macros work just in functions returning void, so after a failure
// the caller still goes on with the value.
Json adminJson(const QString& dir, QStringList args)
{
    args << "--data" << dir << "--json" << "--all";
    const CommandRun r = command(args);
    EXPECT_EQ(r.code, 0) << r.err;
    const Json json = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << r.out;
    return json;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up in the callers
// as a difference in content.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// GoogleTest builds a new fixture object for each test, so each has its own root, and names such
// as "source" or "backup" do not clash between tests.
class BackupTest : public ::testing::Test {
protected:
    QString dir(const char* name) const { return m_root.path() + "/" + name; }

    TempDir m_root;
};

// The backup of a serving back end while four clients upload, restored
// into a new folder and served from there.
TEST_F(BackupTest, BackupDuringUploadsRestoresItsMoment)
{
    const QString source = dir("source");
    ServeProcess server(source);
    std::string why;
    ASSERT_TRUE(server.ready(&why)) << why;

    // Before the backup: tasks, stored objects, reports naming them, and an
    // upload half sent.
    std::map<std::string, std::string> expected; // object name -> bytes
    for (int i = 0; i < 6; ++i) {
        const std::string name = "before-" + std::to_string(i) + ".7z";
        // The sizes vary the number of parts: i = 0 gives exactly 2 MiB and one part, i = 1 gives
        // 4 MiB + 1000 bytes and three, i = 2 gives 6 MiB + 2000 bytes and four. The seed differs
        // with i, so a mix-up of two objects would show in the bytes.
        expected[name] = BackendFixture::randomBytes(kPart * (1 + i % 3) + 1000 * i, 100 + i);
        ASSERT_TRUE(server.upload(name, expected[name])) << name;
    }
    // Three tasks are added, but reports are sent for two of them, so the backup holds both done
    // and pending tasks.
    for (int i = 0; i < 3; ++i) {
        const CommandRun add = command({"task", "add", "--data", source, "--uid", "12345", "--file",
                                 R"([{"type":"log","file":{"zentu.log":""}}])", "--json"});
        ASSERT_EQ(add.code, 0) << add.err;
        // dump() keeps the logId in its JSON form, with quotes if it is a string and without if it
        // is a number. The report text below therefore adds no quotes around it.
        const std::string logId = Json::parse(add.out).value("logId", Json()).dump();
        if (i < 2) {
            const std::string data = R"({"uid":"12345","url":"http://127.0.0.1:1/before-)" + std::to_string(i) +
                                     R"(.7z","logId":)" + logId + R"(,"file":"before-)" + std::to_string(i) + R"(.7z"})";
            EXPECT_EQ(server.report("12345", data), R"({"data":{"code":1}})") << data;
        }
    }
    const std::string halfName = "half.7z";
    // Three full parts and one of 77 bytes. Parts 0 and 1 are sent before the backup, 2 and 3
    // after the restore.
    const std::string halfBytes = BackendFixture::randomBytes(kPart * 3 + 77, 7);
    const std::string halfToken = server.token(halfName, "12345");
    const std::string halfId = server.initiate(halfName, halfToken);
    ASSERT_FALSE(halfId.empty());
    ASSERT_TRUE(server.putParts(halfName, halfToken, halfId, halfBytes, 0, 2));

    // Clients upload all through the backup; each upload is bounded, and so is the run.
    std::atomic<bool> stop{false};
    // Guards both maps below. They are read without it once the clients have been joined.
    std::mutex lock;
    std::map<std::string, std::string> live;        // name -> bytes, every upload begun
    std::map<std::string, Clock::time_point> done;  // name -> when its complete was answered
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            const auto deadline = Clock::now() + std::chrono::seconds(90);
            // A user of its own per client: each stays below the tokens a user gets in a minute.
            const std::string uid = std::to_string(2000 + t);
            for (int i = 0; i < 25 && !stop && Clock::now() < deadline; ++i) {
                const std::string name = "live-" + std::to_string(t) + "-" + std::to_string(i) + ".7z";
                // Between 2 MiB + 4 KiB and 2 MiB + 100 KiB, so two parts for each upload. The
                // seed 1000 * t + i is different for each pair of client and round.
                const std::string bytes = BackendFixture::randomBytes(kPart + 4096 * (i + 1), 1000 * t + i);
                {
                    std::lock_guard<std::mutex> g(lock);
                    // Entered before the upload begins, because the backup may hold the object
                    // before the client has heard that it is complete. The lock ends with this
                    // block; held during the upload, it would make the clients take turns.
                    live[name] = bytes;
                }
                if (!server.upload(name, bytes, uid))
                    ++failures;
                std::lock_guard<std::mutex> g(lock);
                // The time is taken after the server's answer, so a time before backupStart proves
                // that the object was stored by then. A failed upload is entered too, but the
                // check of `failures` does not let that pass.
                done[name] = Clock::now();
            }
        });
    }
    // Polls until the given total of uploads has ended, and gives up after 60 seconds with false
    // so that the test cannot hang.
    const auto waitForDone = [&](size_t count) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> g(lock);
                if (done.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // Four live uploads have ended before the backup starts, which is what the lower bound on
    // liveRestored rests on.
    ASSERT_TRUE(waitForDone(4));
    const QString out = dir("backup");
    const auto backupStart = Clock::now();
    const CommandRun backup = command({"backup", "--data", source, "--to", out, "--json"});
    const auto backupEnd = Clock::now();
    size_t doneAtEnd = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        doneAtEnd = done.size();
    }
    // Uploads were still going on after the backup: it ran among them.
    const bool afterwards = waitForDone(doneAtEnd + 2);
    // The clients are joined before the ASSERT on the backup's exit code: a failed ASSERT returns
    // from the test, and destroying a std::thread that is still joinable ends the whole program.
    stop = true;
    for (auto& c : clients)
        c.join();
    ASSERT_EQ(backup.code, 0) << backup.err;
    EXPECT_TRUE(afterwards);
    EXPECT_EQ(failures, 0);
    const Json summary = Json::parse(backup.out);
    // The half-sent upload, and those of the clients under way.
    EXPECT_GE(summary["parts"], 2);
    EXPECT_GE(summary["uploads"], 1);


    const QString restored = dir("restored");
    const CommandRun restore = command({"restore", "--from", out, "--data", restored, "--json"});
    ASSERT_EQ(restore.code, 0) << restore.err;
    // Exit code 0 is not enough: restore must have had nothing to say on its error stream either.
    EXPECT_EQ(restore.err, "");

    // Tasks and reports did not change while clients uploaded: equal.
    EXPECT_EQ(adminJson(restored, {"tasks"}), adminJson(source, {"tasks"}));
    EXPECT_EQ(adminJson(restored, {"reports"}), adminJson(source, {"reports"}));
    // The objects: every one stored before the backup began, none begun after
    // it ended, each as the source lists it and byte for byte whole.
    std::map<std::string, Json> sourceObjects;
    // Listed after the clients have ended, so the source holds at least what the backup can hold,
    // and a restored name missing here is an error.
    const Json sourceList = adminJson(source, {"objects"});
    const Json restoredList = adminJson(restored, {"objects"});
    for (const Json& item : sourceList["items"])
        sourceObjects[item["name"].get<std::string>()] = item;
    std::set<std::string> restoredNames;
    for (const Json& item : restoredList["items"]) {
        const std::string name = item["name"];
        restoredNames.insert(name);
        ASSERT_TRUE(sourceObjects.count(name)) << name;
        EXPECT_EQ(item, sourceObjects[name]);
        // Fetched with the executable straight from the restored folder, before a server runs on
        // it.
        const std::string copy = m_root.path().toStdString() + "/copy-" + name;
        const CommandRun get = command({"get", "--data", restored, QString::fromStdString(name), "-o",
                                 QString::fromStdString(copy)});
        ASSERT_EQ(get.code, 0) << get.err;
        const std::string bytes = readAll(copy);
        // The bytes are compared with what the client sent, not with the source folder, so damage
        // in both places would be noticed as well.
        if (expected.count(name)) {
            EXPECT_EQ(bytes, expected[name]) << name;
        } else {
            ASSERT_TRUE(live.count(name)) << name;
            EXPECT_EQ(bytes, live[name]) << name;
        }
    }
    for (const auto& object : expected)
        EXPECT_TRUE(restoredNames.count(object.first)) << object.first;
    size_t liveRestored = 0;
    for (const auto& upload : done) {
        // Uploads answered after the backup began may be in it or not; they count towards
        // liveRestored but are not demanded. For those answered earlier the object must be there.
        if (upload.second < backupStart)
            EXPECT_TRUE(restoredNames.count(upload.first)) << upload.first << " was stored before the backup";
        liveRestored += restoredNames.count(upload.first);
    }
    // The upper bound rules out a copy that simply holds the source's final state: some uploads
    // have to be missing from it.
    EXPECT_GE(liveRestored, 4u);
    EXPECT_LT(liveRestored, done.size());
    EXPECT_LT(backupStart, backupEnd);

    // The restored folder serves: the half-sent upload goes on where it was,
    // with tickets of the same secret.
    server.stop();
    ServeProcess again(restored);
    ASSERT_TRUE(again.ready(&why)) << why;
    // The secret was read from the restored folder, and the token comes from the new server.
    const std::string token = again.token(halfName, "12345");
    // Asks about the upload by the id that the first server gave out. Status 200 shows that the
    // restored folder still knows the unfinished upload.
    auto last = again.storage("GET", "/" + halfName + "?getlastpart&uploadid=" + halfId, token);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200) << last->body;
    // Parts 0 and 1 are not sent again, so the download can match just if they came over in the
    // backup.
    ASSERT_TRUE(again.putParts(halfName, token, halfId, halfBytes, 2, partsOf(halfBytes)));
    ASSERT_TRUE(again.complete(halfName, token, halfId, partsOf(halfBytes)));
    auto download = again.storage("GET", "/" + halfName, token);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two bodies of 6 MiB.
    EXPECT_TRUE(download->body == halfBytes);
}

class BackupRefusalTest : public BackupTest {
protected:
    // Makes the source with two objects and backs it up while its server is running. The server is
    // local, so it has stopped when the test body starts. If an ASSERT here fails, GoogleTest does
    // not run the body.
    void SetUp() override
    {
        m_source = dir("source");
        ServeProcess server(m_source);
        std::string why;
        ASSERT_TRUE(server.ready(&why)) << why;
        ASSERT_TRUE(server.upload("a.7z", BackendFixture::randomBytes(kPart + 10, 1)));
        ASSERT_TRUE(server.upload("b.7z", BackendFixture::randomBytes(300, 2)));
        m_backup = dir("backup");
        const CommandRun backup = command({"backup", "--data", m_source, "--to", m_backup});
        ASSERT_EQ(backup.code, 0) << backup.err;
        const Json objects = adminJson(m_source, {"objects"});
        ASSERT_EQ(objects["items"].size(), 2u);
        // The order of a directory listing is unspecified, so m_objectFiles[0] may be the object
        // of 300 bytes or the one of 2 MiB + 10. The tests must work with either.
        for (const auto& entry : fs::directory_iterator(m_backup.toStdString() + "/objects"))
            m_objectFiles.push_back(entry.path().string());
        ASSERT_EQ(m_objectFiles.size(), 2u);
    }

    QString m_source;
    QString m_backup;
    // Paths inside the backup. They stay usable when the backup is deleted and copied back, since
    // it returns to the same place under the same file names.
    std::vector<std::string> m_objectFiles;
};

// Each change to a backup makes restore fail with one line and leave no
// data folder behind.
TEST_F(BackupRefusalTest, ChangedBackupIsRefused)
{
    const std::string manifest = m_backup.toStdString() + "/manifest.json";
    // Read once, before the first change, so the cases that rewrite the manifest start from the
    // true text.
    const std::string original = readAll(manifest);
    // `change` damages the fresh copy of the backup, and `says` is a part of the error line that
    // has to follow.
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* says;
    };
    // Flipping one bit is sure to change the byte and leaves the file's length alone, so the
    // checksum is what must notice it. The seekp is needed because a file stream has to be
    // repositioned between reading and writing, and get() has moved on by one.
    const auto flipByte = [](const std::string& path, std::streamoff at) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(at);
        char c = 0;
        f.get(c);
        f.seekp(at);
        f.put(static_cast<char>(c ^ 0x01));
    };
    const auto writeManifest = [&](const std::string& text) { std::ofstream(manifest, std::ios::trunc) << text; };
    // The offset 12345 is taken modulo the file's size because the first file may be the small
    // one: 12345 % 300 is 45, while in the large one it stays 12345.
    const std::vector<Case> cases = {
        {"an object's byte", [&] { flipByte(m_objectFiles[0], 12345 % fs::file_size(m_objectFiles[0])); },
         "does not match the SHA-256 of its manifest"},
        {"an object cut short", [&] { fs::resize_file(m_objectFiles[1], fs::file_size(m_objectFiles[1]) - 1); },
         "its manifest says"},
        {"an object removed", [&] { fs::remove(m_objectFiles[0]); }, "the backup lacks objects/"},
        {"the database's byte", [&] { flipByte(m_backup.toStdString() + "/backend.db", 5000); },
         "backend.db in the backup does not match"},
        {"a path out of the folder",
         [&] {
             std::string text = original;
             text.replace(text.find("\"login-secret\""), 14, "\"../login-secret\"");
             writeManifest(text);
         },
         "lists a file a data folder cannot hold: ../login-secret"},
        {"an object dropped from the manifest and the folder",
         [&] {
             // Keeps the entries outside objects/ and one object entry. What is left of the
             // manifest still describes its files correctly, so the missing object can be found
             // just by comparing with the stored objects that the database names.
             Json root = Json::parse(original);
             Json kept = Json::array();
             for (const Json& f : root["files"]) {
                 // rfind with position 0 tests whether the path starts with "objects/".
                 if (f["path"].get<std::string>().rfind("objects/", 0) != 0)
                     kept.push_back(f);
             }
             // Keep the first object only.
             for (const Json& f : root["files"]) {
                 if (f["path"].get<std::string>().rfind("objects/", 0) == 0) {
                     kept.push_back(f);
                     break;
                 }
             }
             root["files"] = kept;
             writeManifest(root.dump());
         },
         "the backup's database names the stored object"},
        {"no manifest", [&] { fs::remove(manifest); }, "holds no manifest.json: not a backup"},
    };
    // Each case begins by replacing the backup with this copy, so the changes do not add up and
    // each error has one cause.
    const fs::path pristine = m_root.path().toStdString() + "/pristine";
    fs::copy(m_backup.toStdString(), pristine, fs::copy_options::recursive);
    for (const Case& c : cases) {
        fs::remove_all(m_backup.toStdString());
        fs::copy(pristine, m_backup.toStdString(), fs::copy_options::recursive);
        c.change();
        // The same folder name serves for each case. That works because a refused restore must
        // leave no folder, and one left behind would give the next case another error.
        const QString target = dir("target");
        const CommandRun restore = command({"restore", "--from", m_backup, "--data", target});
        EXPECT_EQ(restore.code, 1) << c.what;
        EXPECT_EQ(restore.err.rfind("zentu-backend: restore: ", 0), 0u) << c.what << ": " << restore.err;
        EXPECT_NE(restore.err.find(c.says), std::string::npos) << c.what << ": " << restore.err;
        // Exactly one newline: the user gets a single line, without a second message after it.
        EXPECT_EQ(std::count(restore.err.begin(), restore.err.end(), '\n'), 1) << c.what << ": " << restore.err;
        EXPECT_FALSE(fs::exists(target.toStdString())) << c.what;
    }
    // The untouched backup restores.
    fs::remove_all(m_backup.toStdString());
    fs::copy(pristine, m_backup.toStdString(), fs::copy_options::recursive);
    // Uses the folder name that the refused restores were given, so it also shows that they left
    // nothing in the way.
    const CommandRun restore = command({"restore", "--from", m_backup, "--data", dir("target")});
    EXPECT_EQ(restore.code, 0) << restore.err;
}

// A used folder is never a target, and installs whose state is elsewhere
// are not half backed up.
TEST_F(BackupRefusalTest, UsedFoldersAndOtherInstallsAreRefused)
{
    const std::string used = dir("used").toStdString();
    fs::create_directories(used);
    // This file's content is read again at the end, to show that the refusals changed nothing in
    // the folder.
    std::ofstream(used + "/keep") << "mine";
    // The expected exit code is 1 where the contents of the target folder are the reason, and 2
    // where the arguments themselves rule the backup out: a target inside the source, or a
    // database or objects kept elsewhere.
    struct Case {
        QStringList args;
        int code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"restore", "--from", m_backup, "--data", QString::fromStdString(used)}, 1,
         "is not empty; restore fills a new or empty folder"},
        {{"restore", "--from", m_backup, "--data", m_source}, 1, "holds a database already"},
        {{"backup", "--data", m_source, "--to", QString::fromStdString(used)}, 1, "exists already and is not empty"},
        {{"backup", "--data", m_source, "--to", m_source + "/inside"}, 2, "inside the data folder"},
        {{"backup", "--data", m_source, "--to", dir("pg"), "--db", "postgresql://zentu@127.0.0.1:1/zentu"}, 2,
         "in PostgreSQL"},
        {{"backup", "--data", m_source, "--to", dir("s3"), "--objects", "s3://bucket"}, 2,
         "its objects in s3://bucket"},
    };
    for (const Case& c : cases) {
        const CommandRun r = command(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(readAll(used + "/keep"), "mine");
    // The refusal has to come before the target folder is made, so none of these three may exist.
    EXPECT_FALSE(fs::exists(dir("pg").toStdString()));
    EXPECT_FALSE(fs::exists(dir("s3").toStdString()));
    EXPECT_FALSE(fs::exists((m_source + "/inside").toStdString()));
}

// While a backup pins the files of its database copy (the storage lock held
// exclusive), a stored object's removal waits, so no file the copy names
// goes before it is pinned.
TEST_F(BackupRefusalTest, RemovalsWaitForTheBackupsPinning)
{
    // Counts regular files in the source's objects folder. An object uploaded in several parts is
    // one file here: a.7z had two parts, and with b.7z the count is 2.
    const auto objectFiles = [&] {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(m_source.toStdString() + "/objects"))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    };
    ASSERT_EQ(objectFiles(), 2u);
    // The test takes the lock itself in the place of a backup, so the moment of pinning lasts as
    // long as the test needs.
    zb::StorageLock pinning;
    std::string error;
    ASSERT_TRUE(pinning.acquire(zb::StorageLock::pathIn(m_source.toStdString()), zb::StorageLock::Mode::Exclusive,
                                &error))
        << error;
    // The removal runs in a process of its own, so it meets the lock as a real command beside a
    // backup would.
    ChildProcess remove;
    ASSERT_TRUE(remove.start(ZENTU_BACKEND_EXE, QStringList{"object", "delete", "--data", m_source, "a.7z"}));
    // A false result means that the command is still running after half a second. The count after
    // it shows that it has not removed the file before waiting.
    EXPECT_FALSE(remove.waitForFinished(500)) << remove.standardError();
    EXPECT_EQ(objectFiles(), 2u);
    // With the lock gone the same command has to finish by itself, and the file has to be gone
    // when it ends.
    pinning.release();
    ASSERT_TRUE(remove.waitForFinished(20000));
    EXPECT_EQ(remove.exitCode(), 0) << remove.standardError();
    EXPECT_EQ(objectFiles(), 1u);
}
