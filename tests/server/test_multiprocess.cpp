// Several `zentu-backend serve` processes on one PostgreSQL database and one
// RadosGW bucket: any process takes any request of an upload, a push wakes
// pollers on every process, and an upload outlives the process it began on.
#include "backendfixture.h"
#include "childprocess.h"
#include "sharedstoretest.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "state/db.h"
#include "state/pgconnection.h"
#include "state/sqlstatement.h"
#include "base/files.h"
#include "protocol/tickets.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// 2097152 bytes. The 5000000-byte uploads below split into two parts of this size and a last one
// of 805696.
constexpr size_t kPart = 2 * 1024 * 1024;

// One serve process with a data folder of its own (log, endpoints) and the
// shared database, bucket and login secret.
struct ServeProcess {
    // Declared before process, so it is destroyed after it: the folder outlasts the ChildProcess
    // object that was started on it.
    TempDir dir;
    ChildProcess process;
    // Both ports stay 0 until startProcess reads the real ones from endpoints.json.
    int apiPort = 0;
    int storagePort = 0;
};

} // namespace

// Starts two servers on the shared stores and gives each test helpers that take a process index,
// so consecutive steps of one upload can go through different servers. Upload steps run in the
// order tokenFrom, initiate, putPart, complete, with the token and upload id handed from one to
// the next. The helpers return the status, the body or an empty value, which lets the tests
// compare answers directly and also call them from several threads.
class MultiProcessTest : public SharedStoreTest {
protected:
    void SetUp() override
    {
        SharedStoreTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the servers would be started on stores that were not set up.
        ASSERT_FALSE(HasFatalFailure());
        for (int i = 0; i < 2; ++i)
            startProcess();
    }

    void TearDown() override
    {
        // Covers both lists, so a server started in the middle of a test is ended too.
        for (auto* list : {&m_processes, &m_laterProcesses}) {
            for (auto& p : *list) {
                // A test may have killed its server already; that one is skipped. The others are
                // asked to end and get up to 10 seconds each.
                if (p->process.running()) {
                    p->process.terminate();
                    p->process.waitForFinished(10000);
                }
            }
        }
    }

    // Into `list`: m_processes while no other thread reads it, else
    // m_laterProcesses (clients there keep to the processes they had).
    void startProcess(std::vector<std::unique_ptr<ServeProcess>>* list = nullptr)
    {
        // Held by pointer, so the ServeProcess stays at its address when the vector grows. It
        // joins the list only at the end: if an assertion returns early, no half-started entry is
        // left behind.
        auto p = std::make_unique<ServeProcess>();
        const std::string data = p->dir.path().toStdString();
        // A test process that dies takes its servers with it.
        const bool started = p->process.start(ZENTU_BACKEND_EXE,
                         QStringList{"serve", "--data", p->dir.path(), "--api-port", "0", "--storage-port", "0"} +
                             storeArguments());
        ASSERT_TRUE(started);
        // The line on standard output comes once both listeners are up.
        ASSERT_TRUE(p->process.waitForOutput(30000)) << p->process.standardError();
        // Port 0 lets the system pick free ports, which keeps servers on one machine from
        // colliding. The picked numbers are known only from this file, so it must be read after
        // the wait above.
        std::string text;
        ASSERT_TRUE(zb::readWholeFile(data + "/endpoints.json", &text));
        const Json endpoints = Json::parse(text);
        p->apiPort = endpoints["apiPort"];
        p->storagePort = endpoints["storagePort"];
        (list ? list : &m_processes)->push_back(std::move(p));
    }

    // at() throws on an index without a process instead of reading past the end. Indexes follow
    // the order of starting, and a killed process keeps its place.
    ServeProcess& process(size_t i) { return *m_processes.at(i); }

    // Asks the API listener, not the storage one, for the upload token of one file name. An answer
    // without code 1 is recorded as a failure and gives an empty string, so the caller goes on and
    // fails at its next check.
    std::string tokenFrom(size_t i, const std::string& name)
    {
        httplib::Client client("127.0.0.1", process(i).apiPort);
        auto r = client.Get("/1.0/check/getToken?appId=1004&data=" +
                            BackendFixture::encode("{\"fileName\":\"" + name + "\"}") + "&sign=" +
                            BackendFixture::encode(ticket("12345")));
        const Json root = Json::parse(r ? r->body : std::string("{}"), nullptr, false);
        EXPECT_TRUE(r && root["data"]["code"] == 1) << (r ? r->body : "no answer");
        return r && root["data"]["code"] == 1 ? root["data"]["token"]["token"].get<std::string>() : std::string();
    }

    // Opens a client of its own for each call, so threads share no connection. Any method other
    // than POST or PUT goes out as a GET, without the body. The result is false when no answer
    // came, and callers must test it before reading the status.
    httplib::Result storage(size_t i, const std::string& method, const std::string& target,
                            const std::string& token, const std::string& body = std::string())
    {
        httplib::Client client("127.0.0.1", process(i).storagePort);
        client.set_read_timeout(30, 0);
        const httplib::Headers headers{{"Authorization", token}};
        if (method == "POST")
            return client.Post(target.c_str(), headers, body, "application/x-7z-compressed");
        if (method == "PUT")
            return client.Put(target.c_str(), headers, body, "application/octet-stream");
        return client.Get(target.c_str(), headers);
    }

    // The id in the answer belongs to the upload, not to the process: later calls may pass it to
    // any other index.
    std::string initiate(size_t i, const std::string& name, const std::string& token)
    {
        auto r = storage(i, "POST", "/" + name + "?uploads", token);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        return r ? Json::parse(r->body, nullptr, false).value("uploadid", std::string()) : std::string();
    }

    // Part numbers start at 0. No answer gives status 0, which no HTTP answer has, so a comparison
    // with 200 fails cleanly without a separate check.
    int putPart(size_t i, const std::string& name, const std::string& token, const std::string& id, int n,
                const std::string& bytes)
    {
        auto r = storage(i, "PUT", "/" + name + "?partnumber=" + std::to_string(n) + "&uploadid=" + id, token,
                         bytes);
        return r ? r->status : 0;
    }

    // Gives the body whatever the status, so an error answer shows up in the comparison. After
    // parts 0 and 1 the tests expect {"partnumber":"1"}: the number of the last part, not the
    // count.
    std::string lastPart(size_t i, const std::string& name, const std::string& token, const std::string& id)
    {
        auto r = storage(i, "GET", "/" + name + "?getlastpart&uploadid=" + id, token);
        return r ? r->body : std::string();
    }

    // Here parts is a count, one more than the last part number: an upload of parts 0, 1 and 2 is
    // completed with 3.
    int complete(size_t i, const std::string& name, const std::string& token, const std::string& id, int parts)
    {
        auto r = storage(i, "POST", "/" + name + "?uploadid=" + id, token,
                         "{\"partcount\":" + std::to_string(parts) + "}");
        return r ? r->status : 0;
    }

    // The ticket is made for "77", the uid that the pushes in these tests are addressed to.
    std::string poll(size_t i, const std::string& query)
    {
        httplib::Client client("127.0.0.1", process(i).apiPort);
        // Longer than the 25 seconds the longest poll below asks to wait, so the client does not
        // give up before the server answers.
        client.set_read_timeout(40, 0);
        auto r = client.Get(("/1.0/push/poll?" + query).c_str(), {{"Authorization", ticket("77")}});
        return r ? r->body : std::string();
    }

    // An admin command, a process of its own on the shared database.
    std::string admin(QStringList args)
    {
        // args is a copy, so the shared options can be appended without touching the caller's
        // list. The data folder is the shared one, not that of a server.
        args << "--data" << m_shared.path() << "--db" << QString::fromStdString(m_db);
        ChildProcess command;
        EXPECT_TRUE(command.start(ZENTU_BACKEND_EXE, args));
        EXPECT_TRUE(command.waitForFinished(20000));
        EXPECT_EQ(command.exitCode(), 0) << command.standardError();
        return command.standardOutput();
    }

    // A push through a database connection of the test's own: to the
    // servers it is one more process on the shared database.
    int64_t pushFromOutside(const std::string& message)
    {
        // Opened anew on every call, so calls from several threads each push through a connection
        // of their own.
        zb::BackendDb db;
        std::string error;
        int64_t seq = 0;
        EXPECT_TRUE(db.open(m_shared.path().toStdString(), m_db, &error)) << error;
        EXPECT_TRUE(db.addPush("77", 10558, message, zb::nowSeconds(), &seq));
        return seq;
    }

    // Position is the index the helpers take. Upload threads read this vector without a lock, so
    // it must not grow while they run.
    std::vector<std::unique_ptr<ServeProcess>> m_processes;
    // Reached by TearDown only; process(i) does not see these.
    std::vector<std::unique_ptr<ServeProcess>> m_laterProcesses;
};

TEST_F(MultiProcessTest, PartsOfOneUploadThroughTwoProcesses)
{
    const std::string bytes = BackendFixture::randomBytes(5000000, 11);
    const std::string token = tokenFrom(0, "m.7z");
    const std::string id = initiate(0, "m.7z", token);
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(putPart(0, "m.7z", token, id, 0, bytes.substr(0, kPart)), 200);
    // Goes to the process that did not begin the upload. The next check asks the first process,
    // which must know of this part although it never received it.
    ASSERT_EQ(putPart(1, "m.7z", token, id, 1, bytes.substr(kPart, kPart)), 200);
    EXPECT_EQ(lastPart(0, "m.7z", token, id), R"({"partnumber":"1"})");
    ASSERT_EQ(putPart(0, "m.7z", token, id, 2, bytes.substr(2 * kPart)), 200);
    EXPECT_EQ(lastPart(1, "m.7z", token, id), R"({"partnumber":"2"})");
    ASSERT_EQ(complete(1, "m.7z", token, id, 3), 200);

    auto info = storage(0, "GET", "/m.7z?fileinformation", token);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, R"({"filestatus":"0","size":"5000000"})");
    for (size_t i : {0u, 1u}) {
        auto whole = storage(i, "GET", "/m.7z", token);
        ASSERT_TRUE(whole);
        // Compares hashes so that a mismatch prints two short strings instead of 5 MB of bytes.
        EXPECT_EQ(zb::sha256Hex(whole->body), zb::sha256Hex(bytes)) << "through process " << i;
    }
    httplib::Client client("127.0.0.1", process(1).storagePort);
    // The range crosses a part boundary: part 2 begins at 4194304, so bytes 4194300 to 4194303
    // come from part 1 and the other four from part 2. Both ends are inclusive, which makes 8
    // bytes.
    auto range = client.Get("/m.7z", {{"Authorization", token}, {"Range", "bytes=4194300-4194307"}});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->body, bytes.substr(4194300, 8));

    // The admin commands read the same state and objects.
    EXPECT_NE(admin({"uploads"}).find("stored, 3 parts, 5000000 bytes"), std::string::npos);
    const std::string copy = m_shared.path().toStdString() + "/m.copy";
    // Unlike the listing above, this command fetches the object itself, so it needs the bucket
    // options and the key files. The whole of its standard output is compared, down to the line
    // end.
    EXPECT_EQ(admin({"get", "m.7z", "-o", QString::fromStdString(copy), "--objects",
                     QString::fromStdString(m_objects.location), "--s3-endpoint",
                     QString::fromStdString(m_objects.s3Endpoint), "--s3-key-file",
                     QString::fromStdString(m_objects.s3KeyFile), "--objects-key-file",
                     QString::fromStdString(objectsKeyFile())}),
              "wrote 5000000 bytes to " + copy + " (sha256 " + zb::sha256Hex(bytes) + ")\n");
    std::string copied;
    ASSERT_TRUE(zb::readWholeFile(copy, &copied, 8 << 20));
    EXPECT_EQ(copied, bytes);
}

TEST_F(MultiProcessTest, APushWakesThePollersOfEveryProcess)
{
    // Without since, a poll reports the last number and no messages; here nothing has been pushed
    // yet.
    EXPECT_EQ(poll(0, "appId=10558"), R"({"last":0,"messages":[]})");
    const auto started = Clock::now();
    auto onFirst = std::async(std::launch::async, [this] { return poll(0, "appId=10558&since=0&wait=25"); });
    auto onSecond = std::async(std::launch::async, [this] { return poll(1, "appId=10558&since=0&wait=25"); });
    // Both polls wait before the push is made (a later one would answer at once anyway).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first push must get number 1, which the expected answers of both pollers below contain.
    EXPECT_EQ(pushFromOutside("collect"), 1);
    EXPECT_EQ(onFirst.get(), R"({"last":1,"messages":[{"seq":1,"data":"collect"}]})");
    EXPECT_EQ(onSecond.get(), R"({"last":1,"messages":[{"seq":1,"data":"collect"}]})");
    // Far below the 25 seconds of the wait, so a poller that only noticed the message when its
    // wait ran out would fail here.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << "woken by the push, not by the wait's end";
    // Concurrent pushes on several connections never share a number.
    std::vector<std::future<int64_t>> pushes;
    // Each push runs on its own thread and connection. A number given twice would leave fewer than
    // eight in the set, and a skipped one would put a number above 9 in it.
    for (int i = 0; i < 8; ++i)
        pushes.push_back(std::async(std::launch::async, [this, i] { return pushFromOutside(std::to_string(i)); }));
    std::set<int64_t> numbers;
    for (auto& p : pushes)
        numbers.insert(p.get());
    EXPECT_EQ(numbers, (std::set<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(poll(1, "appId=10558"), R"({"last":9,"messages":[]})");
    // The admin command is one more such process.
    EXPECT_EQ(admin({"push", "--uid", "77", "--message", "last"}), "pushed to uid=77 app=10558 seq=10\n");
    // since excludes its own number: 9 brings only message 10. With wait=0 the poll does not
    // linger for more.
    EXPECT_EQ(poll(0, "appId=10558&since=9&wait=0"), R"({"last":10,"messages":[{"seq":10,"data":"last"}]})");
}

TEST_F(MultiProcessTest, AnUploadBegunOnAKilledProcessIsFinishedThroughAnother)
{
    const std::string bytes = BackendFixture::randomBytes(5000000, 12);
    const std::string token = tokenFrom(0, "k.7z");
    const std::string id = initiate(0, "k.7z", token);
    ASSERT_EQ(putPart(0, "k.7z", token, id, 0, bytes.substr(0, kPart)), 200);
    ASSERT_EQ(putPart(0, "k.7z", token, id, 1, bytes.substr(kPart, kPart)), 200);

    // Part 2 is half sent when the process that takes it is killed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(process(0).storagePort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The 805696 bytes of part 2. The request announces all of them in Content-Length but carries
    // only the first 402848, so the server is left expecting the rest.
    const std::string tail = bytes.substr(2 * kPart);
    const std::string head = "PUT /k.7z?partnumber=2&uploadid=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             "Authorization: " + token + "\r\nContent-Length: " + std::to_string(tail.size()) +
                             "\r\n\r\n" + tail.substr(0, tail.size() / 2);
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    process(0).process.kill();
    // Process 0 must be gone before the other is asked, so that nothing it still does can affect
    // the answers.
    ASSERT_TRUE(process(0).process.waitForFinished(10000));
    ::close(fd);

    // The half-sent part must not count: the last one stays 1, and part 2 is then sent again in
    // full under the same number.
    EXPECT_EQ(lastPart(1, "k.7z", token, id), R"({"partnumber":"1"})");
    ASSERT_EQ(putPart(1, "k.7z", token, id, 2, tail), 200);
    ASSERT_EQ(complete(1, "k.7z", token, id, 3), 200);
    auto whole = storage(1, "GET", "/k.7z", token);
    ASSERT_TRUE(whole);
    EXPECT_EQ(zb::sha256Hex(whole->body), zb::sha256Hex(bytes));

    // A process started afterwards serves it too.
    startProcess();
    // Index 2, because the killed process still holds place 0 and the new one was appended after
    // process 1.
    auto again = storage(2, "GET", "/k.7z?fileinformation", token);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"filestatus":"0","size":"5000000"})");
}

namespace {

// An admin command that must end within `ms`; its exit code and standard error.
int runBounded(const QStringList& args, int ms, std::string* err)
{
    // Returns the exit code for the caller to judge, where admin() expects 0. A command that did
    // not start or did not end in time gives -1, with the reason in err in place of the command's
    // own output.
    ChildProcess command;
    if (!command.start(ZENTU_BACKEND_EXE, args)) {
        *err = "did not start";
        return -1;
    }
    if (!command.waitForFinished(ms)) {
        // Killed and then waited for, so an overdue command does not run on into the next steps.
        command.kill();
        command.waitForFinished(5000);
        *err = "did not end within " + std::to_string(ms) + " ms";
        return -1;
    }
    *err = command.standardError();
    return command.exitCode();
}

} // namespace

// What live requests hold on every table (row-exclusive locks of writes
// under way) keeps neither a starting server nor an admin command waiting:
// on a current schema they lock no table.
TEST_F(MultiProcessTest, ACurrentSchemaTakesNoTableLockAtStartNorInAdminCommands)
{
    zb::PgConnection writer(m_db);
    std::string error;
    ASSERT_TRUE(writer.open(&error)) << error;
    // LOCK TABLE needs a transaction and holds its locks until that ends, so they stay in place
    // until the ROLLBACK at the bottom.
    ASSERT_TRUE(writer.exec("BEGIN"));
    // This mode lets ordinary reads and writes pass but conflicts with the stronger locks that
    // schema changes such as ALTER TABLE or CREATE INDEX take. A command or server that asked for
    // one would wait here until the time limit.
    ASSERT_TRUE(writer.exec("LOCK TABLE tasks, reports, tokens, uploads, parts, objects, push, push_counters, "
                            "faults, clients, settings, schema_version IN ROW EXCLUSIVE MODE"))
        << writer.lastError();
    for (const char* command : {"tasks", "uploads", "reports"}) {
        const int code = runBounded({command, "--data", m_shared.path(), "--db", QString::fromStdString(m_db)},
                                    10000, &error);
        EXPECT_EQ(code, 0) << command << ": " << error;
    }
    const auto started = Clock::now();
    startProcess();
    // startProcess alone would allow 30 seconds for the server to come up; this bound is tighter.
    // The locks are released only after it has been checked.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(writer.exec("ROLLBACK"));
}

// A schema brought up to date by a server starting while uploads run
// through the others and admin commands read: nothing deadlocks, no request
// fails, no command hangs (one that comes before the migration is told to
// let `serve` do it).
TEST_F(MultiProcessTest, AMigrationDuringLiveUploadsAndAdminReadsDeadlocksNothing)
{
    {
        zb::PgConnection c(m_db);
        std::string error;
        ASSERT_TRUE(c.open(&error)) << error;
        // Makes the stored digest differ from the current one, so the server started later finds a
        // schema to bring up to date. The two servers already running started before this change.
        ASSERT_TRUE(c.exec("UPDATE schema_version SET digest = 'older'"));
    }
    // Goes up after every part request, even a failed one, so failures do not hold back the start
    // of the new server.
    std::atomic<int> partsStored{0};
    std::atomic<bool> stop{false};
    std::vector<std::future<std::string>> uploads;
    for (int u = 0; u < 4; ++u) {
        // u is captured by value because the loop changes it while the thread runs. Statuses other
        // than 200 are gathered as text and returned, so they can be checked together at the end.
        uploads.push_back(std::async(std::launch::async, [&, u] {
            std::string failures;
            for (int round = 0; round < 3; ++round) {
                const std::string name = "live" + std::to_string(u) + "-" + std::to_string(round) + ".7z";
                // The second part is the 1000 bytes beyond kPart. The last argument differs for
                // every upload, from 100 to 132, so no two share it.
                const std::string bytes = BackendFixture::randomBytes(kPart + 1000, static_cast<unsigned>(100 + u * 10 + round));
                const std::string token = tokenFrom(u % 2, name);
                const std::string id = initiate(u % 2, name, token);
                for (int n = 0; n < 2; ++n) {
                    // Alternates the servers within one upload: for u = 1, part 0 goes to process
                    // 1, part 1 to process 0, and the completion to process 0 as well.
                    const int status = putPart((u + n) % 2, name, token, id, n, bytes.substr(n * kPart, kPart));
                    if (status != 200)
                        failures += name + " part " + std::to_string(n) + ": " + std::to_string(status) + "\n";
                    ++partsStored;
                }
                const int status = complete((u + 1) % 2, name, token, id, 2);
                if (status != 200)
                    failures += name + " complete: " + std::to_string(status) + "\n";
            }
            return failures;
        }));
    }
    auto reads = std::async(std::launch::async, [&] {
        std::string failures;
        // Alternates uploads and tasks, up to 20 commands. stop is looked at between commands, so
        // one already running is still waited for and judged.
        for (int i = 0; i < 20 && !stop; ++i) {
            std::string err;
            const int code = runBounded({i % 2 ? "tasks" : "uploads", "--data", m_shared.path(), "--db",
                                         QString::fromStdString(m_db)},
                                        20000, &err);
            // Only exit code 1 together with this message is accepted as coming too early. A hang
            // gives -1 and counts as a failure.
            const bool toldToWait = code == 1 && err.find("`zentu-backend serve` brings it up to date") != std::string::npos;
            if (code != 0 && !toldToWait)
                failures += "admin: " + std::to_string(code) + " " + err + "\n";
        }
        return failures;
    });
    // Waits until two part requests are over, so that the migration falls among live uploads, but
    // for about 5 seconds at most.
    for (int i = 0; i < 500 && partsStored < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Started while the uploads run: kept apart from the list they read.
    startProcess(&m_laterProcesses);
    std::string failures;
    for (auto& u : uploads)
        failures += u.get();
    // Set only after the uploads are done, so the commands keep reading beside them until then or
    // until their 20 turns are used.
    stop = true;
    failures += reads.get();
    EXPECT_EQ(failures, "");
    std::string err;
    // The new server is up by now, so being told to wait for the migration is no longer accepted.
    EXPECT_EQ(runBounded({"tasks", "--data", m_shared.path(), "--db", QString::fromStdString(m_db)}, 20000, &err), 0)
        << err;
    zb::PgConnection c(m_db);
    ASSERT_TRUE(c.open(&err)) << err;
    zb::SqlStatement st(c, "SELECT digest FROM schema_version");
    ASSERT_TRUE(st.step());
    // Shows that the digest was really rewritten; without this the test could pass with no
    // migration having run.
    EXPECT_NE(st.text(0), "older");
}

// Two processes told to complete one upload at the same moment: the
// database lets one of them join the parts; both answer that it is stored.
TEST_F(MultiProcessTest, TwoProcessesCompletingOneUploadAtOnceMakeOneObject)
{
    for (int round = 0; round < 4; ++round) {
        const std::string name = "twice" + std::to_string(round) + ".7z";
        const std::string bytes = BackendFixture::randomBytes(kPart + 5000, static_cast<unsigned>(40 + round));
        const std::string token = tokenFrom(0, name);
        const std::string id = initiate(0, name, token);
        ASSERT_EQ(putPart(0, name, token, id, 0, bytes.substr(0, kPart)), 200);
        ASSERT_EQ(putPart(1, name, token, id, 1, bytes.substr(kPart)), 200);
        std::promise<void> go;
        // A shared_future lets both threads wait on the same promise. set_value releases them
        // together, so the time it takes to start a thread does not separate the two requests.
        std::shared_future<void> gate = go.get_future().share();
        auto first = std::async(std::launch::async, [&] { gate.wait(); return complete(0, name, token, id, 2); });
        auto second = std::async(std::launch::async, [&] { gate.wait(); return complete(1, name, token, id, 2); });
        go.set_value();
        // Both must get 200, the one that finds the parts already being joined as well as the one
        // that joins them.
        EXPECT_EQ(first.get(), 200) << name;
        EXPECT_EQ(second.get(), 200) << name;
        // Reads back through process 0 and process 1 in turn, over the rounds.
        auto whole = storage(round % 2, "GET", "/" + name, token);
        ASSERT_TRUE(whole);
        EXPECT_EQ(zb::sha256Hex(whole->body), zb::sha256Hex(bytes)) << name;
    }
    const std::string listing = admin({"uploads"});
    size_t stored = 0;
    // Counts the listing's entries for finished two-part uploads: one for each round, so 4. An
    // upload listed twice would make it more. Searching on from at + 1 keeps a match from being
    // found again.
    for (size_t at = listing.find("stored, 2 parts"); at != std::string::npos; at = listing.find("stored, 2 parts", at + 1))
        ++stored;
    EXPECT_EQ(stored, 4u) << listing;
}

// A fault added through another process reaches the servers by a
// notification: they take it without reading the fault table per request.
TEST_F(MultiProcessTest, AFaultAddedElsewhereIsTakenByTheNextRequests)
{
    const std::string token = tokenFrom(0, "f.7z");
    const std::string id = initiate(0, "f.7z", token);
    // Added by a separate command that speaks to neither server.
    admin({"fault", "--kind", "lastpart", "--status", "503"});
    int status = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(3);
    // The notification takes a moment to arrive, so requests before it may still get the normal
    // answer. They are repeated every 20 ms for up to 3 seconds, until one gets the 503.
    while (status != 503 && Clock::now() < giveUp) {
        auto r = storage(1, "GET", "/f.7z?getlastpart&uploadid=" + id, token);
        status = r ? r->status : 0;
        if (status != 503)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 503);
    // The single 503 used the fault up, and the shared table shows it gone to another process too.
    EXPECT_EQ(admin({"fault", "--list", "--json"}), "[]\n");
}
