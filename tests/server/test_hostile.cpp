// The listeners and routes against hostile clients: bodies of strangers,
// slow bodies and headers, endless chunked bodies, greedy users, hung-up
// polls, escaped secrets in the log. Each attack comes from many loopback
// addresses and keeps a bound (memory, time, rows), and another user is
// served while it runs.
#include "backendfixture.h"
#include "connectfrom.h"

#include "base/clock.h"
#include "base/files.h"
#include "http/memorybudget.h"
#include "protocol/pushhub.h"
#include "state/db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPart = 2 * 1024 * 1024;

// A sanitizer keeps freed memory in quarantine (256 MiB by default): the
// process's RSS says nothing of what the server holds then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeansHeld = false;
#else
constexpr bool kRssMeansHeld = true;
#endif

// A sanitizer build runs the server several times slower: time budgets that
// wait for it to take in a load are stretched by this much there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

// Sends what the socket takes now; false once the peer has closed.
bool sendSome(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return true; // the server does not read: fine for a stalled client
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// True when the peer closed within `ms` (whatever it sent before); the
// answer's bytes go to *answer.
bool closedWithin(int fd, int ms, std::string* answer = nullptr)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(1, left)) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        if (answer)
            answer->append(buffer, static_cast<size_t>(n));
    }
    return false;
}

// The head of an answer once it has arrived, or what came within `ms`.
std::string answerWithin(int fd, int ms)
{
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (Clock::now() < deadline && answer.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

std::string fromAddress(int i)
{
    return "127.0.0." + std::to_string(2 + i % 4);
}

std::string partHead(const std::string& name, const std::string& token, const std::string& uploadId, int n,
                     size_t length)
{
    return "PUT /" + name + "?partnumber=" + std::to_string(n) + "&uploadid=" + uploadId +
           " HTTP/1.1\r\nHost: x\r\n" + (token.empty() ? std::string() : "Authorization: " + token + "\r\n") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

} // namespace

class HostileTest : public BackendFixture {
protected:
    void SetUp() override
    {
        options().maxConnectionsPerAddress = 5000;
        options().headerTimeoutSeconds = 1;
        options().bodyRateWindowSeconds = 1;
        options().minBodyRate = 4096;
        options().chunkedBodySeconds = 2;
        BackendFixture::SetUp();
    }

    // Another user's ordinary request, answered within a bound while an
    // attack holds its connections.
    void expectOthersServed(const char* during)
    {
        const auto started = Clock::now();
        int status = 0;
        apiGetAs("999", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"999\"}"), &status);
        EXPECT_EQ(status, 200) << during;
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1000)) << during;
    }

    std::vector<std::string> partFiles()
    {
        std::vector<std::string> found;
        for (const std::string& path : filesBelow(dataDir() + "/uploads"))
            found.push_back(path);
        return found;
    }

    static std::vector<std::string> filesBelow(const std::string& dir)
    {
        // Walked here, not by a child process: no fork beside the server's threads.
        std::vector<std::string> out;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_regular_file(error))
                out.push_back(it->path().string());
        }
        return out;
    }
};

// A stranger's request with a body is answered at its headers and closed:
// not one body byte is read or stored, and nothing is recorded for it.
TEST_F(HostileTest, StrangersBodiesAreRefusedAtTheirHeaders)
{
    const std::string token = tokenFor("owned.7z", "12345");
    const std::string uploadId = initiate("owned.7z", token);
    ASSERT_FALSE(uploadId.empty());
    struct Case {
        const char* what;
        bool storage;
        std::string head;
        size_t bodyLength;
        const char* status;
    };
    const std::string report = "/1.0/report/report?appId=1004&data=" +
                               encode(R"({"uid":"12345","url":"http://h/a.7z","logId":"1","file":"a.7z"})");
    const Case cases[] = {
        {"part without a token", true, partHead("owned.7z", "", uploadId, 0, kPart), kPart, "403"},
        {"part with an unknown token", true, partHead("owned.7z", std::string(64, 'f'), uploadId, 0, kPart), kPart,
         "403"},
        {"part with another name's token", true, partHead("other.7z", token, uploadId, 0, kPart), kPart, "403"},
        {"complete without a token", true,
         "POST /owned.7z?uploadid=" + uploadId + " HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n", 60000,
         "403"},
        {"report with a body and no ticket", false,
         "GET " + report + " HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n", 60000, "403"},
        {"report with a forged ticket", false,
         "GET " + report + " HTTP/1.1\r\nHost: x\r\nAuthorization: 12345:9999999999:" + std::string(64, '0') +
             "\r\nContent-Length: 60000\r\n\r\n",
         60000, "403"},
        {"a body for no route", false, "PUT /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n", 60000,
         "404"},
    };
    const long before = rssKiB();
    for (const Case& c : cases) {
        // 250 at once from four addresses, each sending all but the last
        // byte it may.
        std::vector<int> fds;
        for (int i = 0; i < 250; ++i) {
            const int fd = connectFrom(fromAddress(i), c.storage ? server().storagePort() : server().apiPort());
            ASSERT_GE(fd, 0) << c.what;
            sendSome(fd, c.head + std::string(std::min<size_t>(c.bodyLength - 1, 64 * 1024), 'x'));
            fds.push_back(fd);
        }
        expectOthersServed(c.what);
        for (int fd : fds) {
            std::string answer;
            EXPECT_TRUE(closedWithin(fd, 3000, &answer)) << c.what;
            EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << answer;
            ::close(fd);
        }
    }
    if (kRssMeansHeld)
        EXPECT_LT(rssKiB() - before, 48 * 1024) << "KiB grown";
    EXPECT_EQ(lastPart("owned.7z", token, uploadId), "{}");
    EXPECT_EQ(partFiles().size(), 0u);
    EXPECT_TRUE(server().db().listReports().empty()) << "refused for their credential: none recorded";
    // Each left its line in the log.
    const std::string log = serverLog();
    EXPECT_NE(log.find("storage PUT /owned.7z?partnumber=0&uploadid=" + uploadId + " 403"), std::string::npos);
    EXPECT_NE(log.find(" cause=missing Authorization token"), std::string::npos);
}

// An owner's parts go to the store as they arrive: 200 half-sent parts
// hold their bytes on disk, not in memory; then they fall below the
// minimum rate, are closed, and nothing of them is kept.
TEST_F(HostileTest, HalfSentPartsAreStreamedToDiskAndEndedBelowTheRate)
{
    constexpr int kUploads = 200;
    std::vector<std::string> tokens, ids;
    for (int i = 0; i < kUploads; ++i) {
        const std::string name = "slow" + std::to_string(i) + ".7z";
        tokens.push_back(tokenFor(name, std::to_string(100 + i)));
        ids.push_back(initiate(name, tokens.back()));
        ASSERT_FALSE(ids.back().empty());
    }
    restartServerWith([](zb::ServeOptions& o) {
        // The window outlasts the time a slow build needs to take in all halves.
        o.bodyRateWindowSeconds = 4 * kSlowdown;
        o.minBodyRate = 8 * 1024;
    });
    const long before = rssKiB();
    std::vector<int> fds;
    const std::string half(kPart / 2, 'p');
    for (int i = 0; i < kUploads; ++i) {
        const std::string name = "slow" + std::to_string(i) + ".7z";
        const int fd = connectFrom(fromAddress(i), server().storagePort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendSome(fd, partHead(name, tokens[i], ids[i], 0, kPart) + half));
        fds.push_back(fd);
    }
    // The halves are in the parts' temporary files while the parts wait.
    size_t onDisk = 0;
    for (int i = 0; i < 200 * kSlowdown && onDisk < static_cast<size_t>(kUploads); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        onDisk = partFiles().size();
    }
    EXPECT_EQ(onDisk, static_cast<size_t>(kUploads));
    const long grown = rssKiB() - before;
    if (kRssMeansHeld)
        EXPECT_LT(grown, 64 * 1024) << "KiB held for " << kUploads << " half parts (whole: 200 MiB)";
    expectOthersServed("half-sent parts");
    for (int fd : fds) {
        EXPECT_TRUE(closedWithin(fd, 8000 * kSlowdown)) << "below the minimum rate";
        ::close(fd);
    }
    for (int i = 0; i < 100 && !partFiles().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(partFiles().size(), 0u) << "nothing of an unfinished part is kept";
    EXPECT_EQ(lastPart("slow0.7z", tokens[0], ids[0]), "{}");
    const std::string log = serverLog();
    EXPECT_NE(log.find("the part's body did not arrive whole: 1048576 of 2097152 bytes"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    // The same part sent whole afterwards is stored.
    EXPECT_EQ(putPart("slow0.7z", tokens[0], ids[0], 0, std::string(kPart, 'q')), 200);
}

// Trickles that the idle time-out never catches: headers a byte at a
// time, a body below the minimum rate, an endless chunked body.
TEST_F(HostileTest, TricklingHeadersAndBodiesMeetTheirDeadlines)
{
    const std::string token = tokenFor("chunk.7z");
    const std::string uploadId = initiate("chunk.7z", token);
    struct Case {
        const char* what;
        bool storage;
        std::string head;
        std::string drip; // sent every 200 ms
        int closedWithinMs;
    };
    const Case cases[] = {
        {"api headers", false, "GET /1.0/check/isReportNew HTTP/1.1\r\nHost: x\r\n", "X-A: b\r\n", 2500},
        {"storage headers", true, "PUT /chunk.7z HTTP/1.1\r\n", "X-A: b\r\n", 2500},
        {"slow complete body", true,
         "POST /chunk.7z?uploadid=" + uploadId + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
             "\r\nContent-Length: 60000\r\n\r\n",
         "x", 3000},
        {"endless chunked part", true,
         "PUT /chunk.7z?partnumber=0&uploadid=" + uploadId + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         std::string("1000\r\n") + std::string(4096, 'c') + "\r\n", 4000},
    };
    for (const Case& c : cases) {
        std::vector<int> fds;
        for (int i = 0; i < 50; ++i) {
            const int fd = connectFrom(fromAddress(i), c.storage ? server().storagePort() : server().apiPort());
            ASSERT_GE(fd, 0);
            sendSome(fd, c.head);
            fds.push_back(fd);
        }
        const auto started = Clock::now();
        std::vector<bool> open(fds.size(), true);
        size_t stillOpen = fds.size();
        while (stillOpen > 0 && Clock::now() - started < std::chrono::milliseconds(c.closedWithinMs + 2000)) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (open[i] && (!sendSome(fds[i], c.drip) || closedWithin(fds[i], 0))) {
                    open[i] = false;
                    --stillOpen;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(stillOpen, 0u) << c.what;
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(c.closedWithinMs)) << c.what;
        expectOthersServed(c.what);
        for (int fd : fds)
            ::close(fd);
    }
    EXPECT_EQ(lastPart("chunk.7z", token, uploadId), "{}");
    EXPECT_GE(server().deadlineClosures(), 200u);
}

TEST_F(HostileTest, AUsersTokensArePacedAndExpiredOnesPurged)
{
    restartServerWith([](zb::ServeOptions& o) { o.tokensPerUserPerMinute = 5; });
    const std::string query = "/1.0/check/getToken?appId=1004&data=" + encode("{\"fileName\":\"t.7z\"}") + "&sign=";
    int granted = 0;
    for (int i = 0; i < 40; ++i) {
        int status = 0;
        const std::string body = apiGet(query + encode(ticketFor("555")), &status);
        if (status == 200)
            ++granted;
        else
            EXPECT_EQ(body, R"({"data":{"code":0,"message":"too many upload tokens for this user in this minute"}})");
    }
    EXPECT_EQ(granted, 5) << "five in any 60 s";
    int status = 0;
    apiGet(query + encode(ticketFor("556")), &status);
    EXPECT_EQ(status, 200) << "another user is not paced by the first";

    const std::string token = tokenFor("gone.7z", "557");
    std::string error;
    ASSERT_GE(server().db().expireAllTokens(zb::nowSeconds()), 1);
    server().cleanUp();
    auto client = storageClient();
    const auto refused = client.Post("/gone.7z?uploads", {{"Authorization", token}}, "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, R"({"error":"unknown token"})") << "purged, not kept as expired";
}

TEST_F(HostileTest, AUsersWaitingPollsAndClientRowsAreBounded)
{
    restartServerWith([](zb::ServeOptions& o) { o.maxWaitingPolls = 1000; });
    const std::string ticket = ticketFor("600");
    const auto pollHead = [](const std::string& t, int app) {
        return "GET /1.0/push/poll?appId=" + std::to_string(app) + "&since=0&wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: " +
               t + "\r\n\r\n";
    };
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        const int fd = connectFrom(fromAddress(i), server().apiPort());
        ASSERT_GE(fd, 0);
        sendSome(fd, pollHead(ticket, 10558));
        fds.push_back(fd);
    }
    for (int i = 0; i < 300 && server().hub().waiting() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server().hub().waiting(), 8u) << "one user holds at most 8 places";
    // The twelve beyond were refused at once with 503.
    int refused = 0;
    std::vector<int> waiting;
    for (int fd : fds) {
        std::string answer;
        if (closedWithin(fd, 100, &answer) || !answer.empty()) {
            EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
            ++refused;
            ::close(fd);
        } else {
            waiting.push_back(fd);
        }
    }
    EXPECT_EQ(refused, 12);
    // Another user waits beside them.
    const int other = connectFrom("127.0.0.9", server().apiPort());
    sendSome(other, pollHead(ticketFor("601"), 10558));
    for (int i = 0; i < 300 && server().hub().waiting() < 9; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server().hub().waiting(), 9u);
    // Clients that hang up give their places back at once.
    for (int fd : waiting)
        ::close(fd);
    for (int i = 0; i < 200 && server().hub().waiting() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server().hub().waiting(), 1u);
    ::close(other);

    // Distinct application ids: a row each, up to the bound.
    int accepted = 0;
    for (int app = 1; app <= 40; ++app) {
        int status = 0;
        apiGet("/1.0/push/poll?appId=" + std::to_string(app), &status, ticket);
        accepted += status == 200;
        if (status != 200) {
            EXPECT_EQ(status, 429);
        }
    }
    EXPECT_EQ(accepted, 15) << "16 ids per user, one of them 10558";
    server().hub().flushPolls();
    size_t rows = 0;
    for (const auto& c : server().db().listClients())
        rows += c.uid == "600";
    EXPECT_EQ(rows, 16u);
}

// Secret parameters are hidden by the name the server reads, however it
// was escaped; header values are never written.
TEST_F(HostileTest, SecretsNeverReachTheLogHoweverTheyAreEscaped)
{
    const std::string ticket = ticketFor("700");
    const std::string data = "&data=" + encode("{\"fileName\":\"r.7z\"}");
    const std::string cases[] = {
        "/1.0/check/getToken?appId=1004" + data + "&%73ign=" + encode(ticket),
        "/1.0/check/getToken?appId=1004" + data + "&SIGN=" + encode(ticket),
        "/1.0/check/getToken?appId=1004" + data + "&si%67n=" + encode(ticket) + "&sign=x",
        "/1.0/check/getToken?appId=1004" + data + "&sign=" + encode(ticket) + "&access_token=SECRET-A",
        "/1.0/check/isReportNew?access%5Ftoken=SECRET-B&token=SECRET-C&%74oken=SECRET-D",
    };
    for (const std::string& target : cases)
        apiGet(target, nullptr, "SECRET-HEADER");
    const std::string log = serverLog();
    const std::string signature = ticket.substr(ticket.rfind(':') + 1);
    EXPECT_EQ(log.find(signature), std::string::npos) << log;
    for (const char* secret : {"SECRET-A", "SECRET-B", "SECRET-C", "SECRET-D", "SECRET-HEADER"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    EXPECT_NE(log.find("&%73ign=<hidden>"), std::string::npos) << log;
}

// A failure's log line names what the code knew: the engine's error and errno.
TEST_F(HostileTest, FailuresAreLoggedWithTheirCause)
{
    const std::string token = tokenFor("cause.7z");
    // The uploads folder is a file now: the engine cannot make the upload's folder.
    const std::string uploads = dataDir() + "/uploads";
    ASSERT_EQ(std::system(("rm -rf '" + uploads + "' && touch '" + uploads + "'").c_str()), 0);
    auto client = storageClient();
    const auto refused = client.Post("/cause.7z?uploads", {{"Authorization", token}}, "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, R"({"error":"cannot start the upload"})") << "the client is told no more";
    const std::string log = serverLog();
    EXPECT_NE(log.find("storage POST /cause.7z?uploads 500"), std::string::npos) << log;
    EXPECT_NE(log.find("cause=cannot start the upload: cannot create the upload's folder"), std::string::npos) << log;
    EXPECT_NE(log.find("Not a directory"), std::string::npos) << log;
    std::remove(uploads.c_str());
}

TEST_F(HostileTest, TheConsoleBindsToLoopbackWhateverTheClientsListenersBindTo)
{
    restartServerWith([](zb::ServeOptions& o) {
        o.bind = "127.0.0.3";
        o.consolePort = 0;
    });
    EXPECT_EQ(server().consoleUrl(), "http://127.0.0.1:" + std::to_string(server().consolePort()));
    const int onClientAddress = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(server().consolePort()));
        inet_pton(AF_INET, "127.0.0.3", &remote.sin_addr);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        ::close(fd);
        return rc;
    }();
    EXPECT_NE(onClientAddress, 0) << "the console is not on --bind's address";
    httplib::Client console("127.0.0.1", server().consolePort());
    const auto page = console.Get("/api/tasks");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 401);
}

// Bodies read whole take their share of the process's memory before their
// first byte; past the cap further requests wait without being read, and
// go on once memory is given back.
TEST_F(HostileTest, BodiesReadWholeWaitForTheProcessWideMemoryCap)
{
    restartServerWith([](zb::ServeOptions& o) {
        o.maxBodyMemory = 1 << 20;
        o.bodyRateWindowSeconds = 30;
    });
    const std::string token = tokenFor("cap.7z");
    const std::string uploadId = initiate("cap.7z", token);
    const std::string head = "POST /cap.7z?uploadid=" + uploadId + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
                             "\r\nContent-Length: 60000\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectFrom(fromAddress(i), server().storagePort());
        ASSERT_GE(fd, 0);
        sendSome(fd, head + "{");
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t held = zb::http::MemoryBudget::process().held();
    EXPECT_LE(held, size_t(1) << 20) << "bytes held by the 40 bodies";
    EXPECT_GE(held, 16u * 60000) << "as many as fit are read";
    expectOthersServed("bodies holding the memory cap");
    // The first ones end (a body that is not a complete's): the waiting ones go on.
    for (int fd : fds)
        sendSome(fd, std::string(59999, ' '));
    int answered = 0;
    for (int fd : fds) {
        answered += answerWithin(fd, 3000).rfind("HTTP/1.1 400", 0) == 0;
        ::close(fd);
    }
    EXPECT_EQ(answered, 40) << "every body was read in its turn";
    for (int i = 0; i < 100 && zb::http::MemoryBudget::process().held() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zb::http::MemoryBudget::process().held(), 0u);
}
