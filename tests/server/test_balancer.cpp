// HAProxy in front of two `zentu-backend serve` processes on one PostgreSQL
// database and one RadosGW bucket, as the one address clients know: its
// health checks ask /readyz, and a rolling restart (SIGTERM, wait, start
// again, one process after the other) while clients long-poll and upload
// loses no push and no upload.
#include "backendfixture.h"
#include "childprocess.h"
#include "closedport.h"
#include "sharedstoretest.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "protocol/tickets.h"
#include "state/db.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <iostream>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPart = 2 * 1024 * 1024;
constexpr int kPollers = 200;
constexpr int kWaves = 3;
constexpr int kUploaders = 4;

// One back end: fixed ports, so that it comes back where the balancer looks.
struct Backend {
    std::string name;
    TempDir dir;
    ChildProcess process;
    int apiPort = 0;
    int storagePort = 0;
};

} // namespace

class BalancerTest : public SharedStoreTest {
protected:
    void SetUp() override
    {
        SharedStoreTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        m_apiPort = freePort();
        m_storagePort = freePort();
        m_statsPort = freePort();
        for (const char* name : {"a", "b"}) {
            auto b = std::make_unique<Backend>();
            b->name = name;
            b->apiPort = freePort();
            b->storagePort = freePort();
            m_backends.push_back(std::move(b));
        }
        for (auto& b : m_backends) {
            start(*b);
            ASSERT_FALSE(HasFatalFailure());
        }
        startBalancer();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitForBalancer({{"a", "UP"}, {"b", "UP"}})) << stats();
    }

    void TearDown() override
    {
        if (HasFailure())
        {
            std::string log;
            zb::readWholeFile(m_shared.path().toStdString() + "/haproxy.log", &log, 1 << 20);
            std::cout << "haproxy's log:\n" << log << "\n";
        }
        for (auto& b : m_backends)
            stop(*b);
        if (m_haproxy.running()) {
            m_haproxy.terminate();
            if (!m_haproxy.waitForFinished(10000))
                m_haproxy.kill();
            m_haproxy.waitForFinished(5000);
        }
    }

    void start(Backend& b)
    {
        // A child that dies with the test, by a plain fork (see childprocess.h).
        const bool started = b.process.start(ZENTU_BACKEND_EXE,
                        QStringList{"serve", "--data", b.dir.path(), "--api-port", QString::number(b.apiPort),
                                    "--storage-port", QString::number(b.storagePort)} +
                            storeArguments() +
                            QStringList{"--public-api", QString("http://127.0.0.1:%1").arg(m_apiPort),
                                        "--public-storage", QString("127.0.0.1:%1").arg(m_storagePort),
                                        // Every connection comes from the balancer's one address: while
                                        // the other process drains, all 200 polls, their re-polls still
                                        // closing, the uploads and the checks are this one's, past the
                                        // default of 256 (the excess was closed unanswered: 502).
                                        "--max-connections-per-address", "4096"});
        ASSERT_TRUE(started);
        // The line on standard output comes once both listeners are up.
        ASSERT_TRUE(b.process.waitForOutput(30000)) << b.process.standardError();
    }

    // The last lines of a back end's server.log.
    static std::string logTail(const Backend& b)
    {
        std::string log;
        zb::readWholeFile(b.dir.path().toStdString() + "/server.log", &log, 64 << 20);
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    void stop(Backend& b)
    {
        if (!b.process.running())
            return;
        b.process.terminate();
        if (!b.process.waitForFinished(40000))
            b.process.kill();
        b.process.waitForFinished(5000);
    }

    void startBalancer()
    {
        std::ostringstream config;
        // Requests that ended abnormally are logged (at info; normal ones are not,
        // dontlog-normal), with haproxy's termination state, for a failure's report.
        config << "global\n  maxconn 4096\n  log stdout format raw local0 info\n"
               << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
               << "  timeout http-request 10s\n  timeout check 5s\n  retries 3\n  option redispatch\n"
               << "  log global\n  option httplog\n  option dontlog-normal\n"
               // One request per server connection: a process that drains closes its
               // idle connections, and one reused at that moment would lose its request.
               << "  option http-server-close\n  http-reuse never\n"
               // A request that got no answer (refused connection, a connection closed
               // by a process that stops) goes to the other process.
               << "  retry-on conn-failure empty-response junk-response\n"
               << "frontend api\n  bind 127.0.0.1:" << m_apiPort << "\n  default_backend api\n"
               << "frontend storage\n  bind 127.0.0.1:" << m_storagePort << "\n  default_backend storage\n"
               << "frontend stats\n  bind 127.0.0.1:" << m_statsPort << "\n  stats enable\n  stats uri /stats\n"
               << "backend api\n  balance roundrobin\n  option httpchk GET /readyz\n  http-check expect status 200\n";
        for (const auto& b : m_backends)
            config << "  server " << b->name << " 127.0.0.1:" << b->apiPort << " check inter 300ms fall 3 rise 2\n";
        config << "backend storage\n  balance roundrobin\n  option httpchk GET /readyz\n"
               << "  http-check expect status 200\n";
        for (const auto& b : m_backends)
            config << "  server " << b->name << " 127.0.0.1:" << b->storagePort << " check port " << b->apiPort
                   << " inter 300ms fall 3 rise 2\n";
        const std::string path = m_shared.path().toStdString() + "/haproxy.cfg";
        std::ofstream(path) << config.str();
        // Its log in a file: a pipe nobody reads would stop it once full.
        ASSERT_TRUE(m_haproxy.start("/bin/sh", QStringList{"-c", "exec /usr/sbin/haproxy -db -f \"$0\" >\"$1\" 2>&1",
                                                           QString::fromStdString(path),
                                                           m_shared.path() + "/haproxy.log"}));
    }

    std::string stats()
    {
        httplib::Client client("127.0.0.1", m_statsPort);
        client.set_connection_timeout(2, 0);
        client.set_url_encode(false); // ";csv" asks for the comma-separated form
        auto r = client.Get("/stats;csv");
        return r && r->status == 200 ? r->body : std::string();
    }

    // Until the balancer's checks say what `states` says of each server
    // (both of its back ends), at most 30 s.
    bool waitForBalancer(const std::map<std::string, std::string>& states)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            std::map<std::string, int> matched;
            std::istringstream lines(stats());
            std::string line;
            while (std::getline(lines, line)) {
                // pxname,svname,...,status is the 18th column.
                std::vector<std::string> cells;
                std::stringstream row(line);
                std::string cell;
                while (std::getline(row, cell, ','))
                    cells.push_back(cell);
                if (cells.size() > 17 && (cells[0] == "api" || cells[0] == "storage") && states.count(cells[1]) &&
                    cells[17].rfind(states.at(cells[1]), 0) == 0)
                    ++matched[cells[1]];
            }
            bool all = true;
            for (const auto& s : states)
                all = all && matched[s.first] == 2;
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }


    // One request through the balancer; a request that got no answer is sent
    // again (at most 5 times), an answer of any status is kept.
    httplib::Result send(int port, const std::string& method, const std::string& target, const httplib::Headers& headers,
                         const std::string& body = std::string(), int readTimeout = 30) const
    {
        for (int attempt = 0;; ++attempt) {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(readTimeout, 0);
            httplib::Result r = method == "POST"  ? client.Post(target.c_str(), headers, body, "application/x-7z-compressed")
                                : method == "PUT" ? client.Put(target.c_str(), headers, body, "application/octet-stream")
                                                  : client.Get(target.c_str(), headers);
            if (r || attempt == 4)
                return r;
        }
    }

    // One whole upload through the balancer; the reason when it failed.
    std::string upload(const std::string& uid, const std::string& name, const std::string& bytes) const
    {
        auto t = send(m_apiPort, "GET",
                      "/1.0/check/getToken?appId=1004&data=" + BackendFixture::encode("{\"fileName\":\"" + name + "\"}") +
                          "&sign=" + BackendFixture::encode(ticket(uid)),
                      {});
        const Json root = Json::parse(t ? t->body : std::string("{}"), nullptr, false);
        if (!t || root.is_discarded() || root["data"]["code"] != 1)
            return "token: " + (t ? t->body : std::string("no answer"));
        const std::string token = root["data"]["token"]["token"];
        const httplib::Headers headers{{"Authorization", token}};
        auto i = send(m_storagePort, "POST", "/" + name + "?uploads", headers);
        if (!i || i->status != 200)
            return "initiate: " + (i ? std::to_string(i->status) + " " + i->body : std::string("no answer"));
        const std::string id = Json::parse(i->body, nullptr, false).value("uploadid", std::string());
        const size_t parts = (bytes.size() + kPart - 1) / kPart;
        for (size_t n = 0; n < parts; ++n) {
            auto p = send(m_storagePort, "PUT", "/" + name + "?partnumber=" + std::to_string(n) + "&uploadid=" + id,
                          headers, bytes.substr(n * kPart, kPart));
            if (!p || p->status != 200)
                return "part " + std::to_string(n) + ": " + (p ? std::to_string(p->status) + " " + p->body : "no answer");
        }
        auto c = send(m_storagePort, "POST", "/" + name + "?uploadid=" + id, headers,
                      "{\"partcount\":" + std::to_string(parts) + "}");
        if (!c || c->status != 200)
            return "complete: " + (c ? std::to_string(c->status) + " " + c->body : std::string("no answer"));
        return std::string();
    }

    int64_t push(const std::string& uid, const std::string& message)
    {
        int64_t seq = 0;
        EXPECT_TRUE(m_pushDb.addPush(uid, 10558, message, zb::nowSeconds(), &seq));
        return seq;
    }

    int m_apiPort = 0;
    int m_storagePort = 0;
    int m_statsPort = 0;
    std::vector<std::unique_ptr<Backend>> m_backends;
    ChildProcess m_haproxy;
    zb::BackendDb m_pushDb;
};

TEST_F(BalancerTest, RollingRestartLosesNoPushAndNoUpload)
{
    std::string error;
    ASSERT_TRUE(m_pushDb.open(m_shared.path().toStdString(), m_db, &error)) << error;
    const auto deadline = Clock::now() + std::chrono::seconds(150);
    std::atomic<bool> stop{false};

    // Pollers: one user each, polling through the balancer until each has
    // seen every wave, or the test's bound.
    std::vector<std::set<int64_t>> seen(kPollers);        // read once the pollers ended
    std::vector<std::atomic<int64_t>> highest(kPollers);   // read while they run
    std::vector<std::string> problems(kPollers);
    std::atomic<int> finished{0};
    std::atomic<int> balancerErrors[2] = {{0}, {0}}; // polls the balancer answered 502, 503
    std::vector<std::thread> pollers;
    for (int p = 0; p < kPollers; ++p) {
        pollers.emplace_back([&, p] {
            const std::string uid = std::to_string(5000 + p);
            int64_t since = 0;
            while (!stop && Clock::now() < deadline && since < kWaves) {
                auto r = send(m_apiPort, "GET", "/1.0/push/poll?appId=10558&since=" + std::to_string(since) + "&wait=20",
                              {{"Authorization", ticket(uid)}}, std::string(), 40);
                if (!r) {
                    problems[p] = "a poll got no answer five times";
                    break;
                }
                // The balancer's own answers (no process could take the poll, or
                // one ended it unanswered) are counted and fail the test at its
                // end; the client polls again, as the host does after a failed poll.
                if (r->status == 502 || r->status == 503) {
                    ++balancerErrors[r->status == 502 ? 0 : 1];
                    continue;
                }
                if (r->status != 200) {
                    problems[p] = "poll answered " + std::to_string(r->status) + " " + r->body;
                    break;
                }
                const Json answer = Json::parse(r->body, nullptr, false);
                for (const Json& m : answer.value("messages", Json::array())) {
                    const int64_t seq = m.value("seq", int64_t(0));
                    if (seq != since + 1)
                        problems[p] = "message " + std::to_string(seq) + " after " + std::to_string(since);
                    seen[p].insert(seq);
                    since = std::max(since, seq);
                    highest[p] = since;
                }
            }
            ++finished;
        });
    }

    // Uploaders: whole uploads one after the other until the restarts are over.
    std::mutex lock;
    std::map<std::string, std::string> uploaded; // name -> bytes, each completed
    std::vector<std::string> failures;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans; // each upload's start and end
    std::vector<std::pair<Clock::time_point, Clock::time_point>> restarts; // SIGTERM to up again
    std::atomic<bool> restarted{false};
    std::atomic<bool> go{false};
    int64_t longest = 0; // ms of the longest upload
    std::vector<std::thread> uploaders;
    for (int u = 0; u < kUploaders; ++u) {
        uploaders.emplace_back([&, u] {
            // Made before the clock runs: a slow build spent a second making
            // each upload's bytes, and a restart could fall between uploads.
            // Each upload is this with its own name at the front.
            const std::string random = BackendFixture::randomBytes(kPart * 2 + 1000 * 61, 100 * u);
            // From the first wave on, so that the uploads run through the restarts.
            while (!go && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A user per upload: none reaches the tokens a user gets in a minute.
            for (int i = 0; i < 60 && !(restarted && i >= 3) && Clock::now() < deadline; ++i) {
                const std::string uid = std::to_string(100000 + 1000 * u + i);
                const std::string name = "u" + std::to_string(u) + "-" + std::to_string(i) + ".7z";
                const std::string bytes = name + random.substr(0, kPart * 2 + 1000 * (i + 1) - name.size());
                const auto began = Clock::now();
                const std::string why = upload(uid, name, bytes);
                const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
                std::lock_guard<std::mutex> g(lock);
                spans.emplace_back(began, Clock::now());
                longest = std::max<int64_t>(longest, tookMs);
                if (why.empty())
                    uploaded[name] = bytes;
                else
                    failures.push_back(name + ": " + why);
            }
        });
    }

    const auto waitForWave = [&](int64_t wave) {
        while (Clock::now() < deadline) {
            int count = 0;
            for (int p = 0; p < kPollers; ++p)
                count += highest[p] >= wave ? 1 : 0;
            if (count == kPollers)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    for (int p = 0; p < kPollers; ++p)
        EXPECT_EQ(push(std::to_string(5000 + p), "wave 1"), 1);
    EXPECT_TRUE(waitForWave(1));
    go = true;
    // The restarts begin once uploads are going on (one has ended).
    for (bool any = false; !any && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(lock);
        any = !spans.empty();
    }

    // Each back end in turn: SIGTERM, the next wave while it drains, wait for
    // its exit, start it again, and on once the balancer sees it up.
    for (size_t i = 0; i < m_backends.size(); ++i) {
        Backend& b = *m_backends[i];
        const auto terminated = Clock::now();
        b.process.terminate();
        for (int p = 0; p < kPollers; ++p)
            EXPECT_EQ(push(std::to_string(5000 + p), "wave " + std::to_string(i + 2)), static_cast<int64_t>(i + 2));
        ASSERT_TRUE(b.process.waitForFinished(40000)) << b.name;
        // -1 when it died of a signal.
        EXPECT_EQ(b.process.exitCode(), 0) << b.name << " (signal " << b.process.exitSignal()
                                            << ", 0 when it exited), its standard error:\n"
                                            << b.process.standardError()
                                            << "\nthe end of its log:\n" << logTail(b);
        EXPECT_TRUE(waitForBalancer({{b.name, "DOWN"}})) << stats();
        start(b);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(waitForBalancer({{"a", "UP"}, {"b", "UP"}})) << stats();
        restarts.emplace_back(terminated, Clock::now());
        EXPECT_TRUE(waitForWave(static_cast<int64_t>(i + 2))) << "wave " << i + 2;
    }
    restarted = true;
    for (auto& t : uploaders)
        t.join();
    stop = true;
    for (auto& t : pollers)
        t.join();

    // Every push seen by its poller, in order.
    int complete = 0;
    for (int p = 0; p < kPollers; ++p) {
        EXPECT_EQ(problems[p], "") << "poller " << p;
        complete += static_cast<int>(seen[p].size()) == kWaves ? 1 : 0;
    }
    EXPECT_EQ(complete, kPollers);
    // Uploads were under way when each back end was told to stop.
    for (const auto& [from, to] : restarts) {
        const auto stopped = from; // a plain copy: a lambda may not capture a structured binding (clang)
        const auto across = std::count_if(spans.begin(), spans.end(), [&](const auto& span) {
            return span.first < stopped && span.second > stopped;
        });
        EXPECT_GE(across, 1) << "no upload was under way at a SIGTERM";
        std::cout << "restart of " << std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()
                  << " ms (SIGTERM to up again): " << across << " uploads under way at the SIGTERM\n";
    }
    // Every answer came from a back end: none was the balancer's 502 (a request
    // lost on a connection a process closed) or 503 (no process to take it).
    EXPECT_EQ(balancerErrors[0] + balancerErrors[1], 0);
    std::cout << "polls answered by the balancer: " << balancerErrors[0] << " with 502, " << balancerErrors[1]
              << " with 503\n";
    std::cout << uploaded.size() << " uploads (the longest " << longest << " ms), " << kPollers << " pollers, "
              << kWaves << " waves\n";
    // Every upload completed, and is one object, whole.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GE(uploaded.size(), 4u);
    ChildProcess objects;
    ASSERT_TRUE(objects.start(ZENTU_BACKEND_EXE, QStringList{"objects", "--data", m_shared.path(), "--db",
                                                             QString::fromStdString(m_db), "--json", "--all"}));
    ASSERT_TRUE(objects.waitForFinished(30000));
    const Json listing = Json::parse(objects.standardOutput(), nullptr, false);
    ASSERT_FALSE(listing.is_discarded());
    std::map<std::string, int> rows;
    for (const Json& item : listing["items"])
        ++rows[item["name"].get<std::string>()];
    EXPECT_EQ(rows.size(), uploaded.size());
    for (const auto& [name, bytes] : uploaded) {
        EXPECT_EQ(rows[name], 1) << name;
        const std::string copy = m_shared.path().toStdString() + "/copy.7z";
        ChildProcess get;
        get.start(ZENTU_BACKEND_EXE,
                  QStringList{"get", "--data", m_shared.path(), "--db", QString::fromStdString(m_db),
                              QString::fromStdString(name), "-o", QString::fromStdString(copy), "--objects",
                              QString::fromStdString(m_objects.location), "--s3-endpoint",
                              QString::fromStdString(m_objects.s3Endpoint), "--s3-key-file",
                              QString::fromStdString(m_objects.s3KeyFile), "--objects-key-file",
                              QString::fromStdString(objectsKeyFile())});
        ASSERT_TRUE(get.waitForFinished(30000));
        EXPECT_EQ(get.exitCode(), 0) << get.standardError();
        std::string copied;
        EXPECT_TRUE(zb::readWholeFile(copy, &copied, 16 << 20));
        EXPECT_TRUE(copied == bytes) << name;
        ::unlink(copy.c_str());
    }
}
