// The push long-poll: numbering, waking, tickets.
#include "enginefixture.h"

#include "state/db.h"
#include "protocol/pushhub.h"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// 600 polls held open at once on raw sockets, from three loopback addresses
// (each under the listener's per-address cap).
int openPoll(int port, int index, const std::string& ticket)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(index / 200));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const std::string request = "GET /1.0/push/poll?appId=10558&since=0&wait=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: " + ticket + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The body of the one answer on the socket, read within the deadline.
std::string readAnswerBody(int fd, Clock::time_point deadline)
{
    std::string got;
    char buffer[4096];
    for (;;) {
        const size_t headerEnd = got.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            const size_t at = got.find("Content-Length: ");
            const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
            if (got.size() >= headerEnd + 4 + length)
                return got.substr(headerEnd + 4, length);
        }
        // Past the deadline what has arrived is still read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) <= 0)
            return "no answer: " + got;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "closed: " + got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// Stores one push for each of these users in one transaction, as a bulk push
// of another process does.
bool storePushesAtOnce(const std::string& dbFile, const std::vector<std::string>& uids)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(dbFile.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    std::string sql = "BEGIN;";
    for (const std::string& uid : uids)
        sql += "INSERT INTO push_counters(uid, app_id, last_seq) VALUES('" + uid + "', 10558, 1);"
               "INSERT INTO push(uid, app_id, seq, data, created_at) VALUES('" + uid + "', 10558, 1, 'for " + uid +
               "', 0);";
    sql += "COMMIT;";
    const bool stored = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return stored;
}

} // namespace

class PushTest : public EngineFixture {
protected:
    // Polls as the host's service connection does; returns the answer body.
    std::string poll(const std::string& uid, const std::string& query, int* status = nullptr)
    {
        return pollWith(server().apiPort(), ticketFor(uid), query, status);
    }

    // Touches nothing of the fixture, so other threads can use it while the
    // test stops the server.
    static std::string pollWith(int port, const std::string& ticket, const std::string& query,
                                int* status = nullptr)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(40, 0);
        auto result = client.Get(("/1.0/push/poll?" + query).c_str(), {{"Authorization", ticket}});
        if (status)
            *status = result ? result->status : 0;
        return result ? result->body : std::string();
    }

    // Starts a poll on another thread.
    std::future<std::string> pollAsync(const std::string& uid, const std::string& query)
    {
        return std::async(std::launch::async, &PushTest::pollWith, server().apiPort(), ticketFor(uid), query,
                          nullptr);
    }

    // A push written through a connection of its own, as the admin command
    // (another process) writes it: the server learns of it only from the file.
    int64_t pushFromOutside(const std::string& uid, int64_t app, const std::string& data)
    {
        zb::BackendDb db;
        int64_t seq = 0;
        if (!openOwnDb(db))
            return 0;
        EXPECT_TRUE(db.addPush(uid, app, data, 0, &seq));
        return seq;
    }
};

TEST_P(PushTest, WithoutSinceTheAnswerIsImmediateWithTheCurrentNumber)
{
    EXPECT_EQ(poll("1", "appId=10558"), R"({"last":0,"messages":[]})");
    pushFromOutside("1", 10558, "a");
    pushFromOutside("1", 10558, "b");
    pushFromOutside("1", 10744, "other app");
    pushFromOutside("2", 10558, "other user");
    EXPECT_EQ(poll("1", "appId=10558"), R"({"last":2,"messages":[]})");
}

TEST_P(PushTest, MessagesAboveSinceAreReturnedInOrder)
{
    pushFromOutside("7", 10558, "one");
    pushFromOutside("7", 10558, "two \"quoted\"");
    EXPECT_EQ(poll("7", "appId=10558&since=0&wait=0"),
              R"({"last":2,"messages":[{"seq":1,"data":"one"},{"seq":2,"data":"two \"quoted\""}]})");
    EXPECT_EQ(poll("7", "appId=10558&since=1&wait=0"), R"({"last":2,"messages":[{"seq":2,"data":"two \"quoted\""}]})");
    EXPECT_EQ(poll("7", "appId=10744&since=0&wait=0"), R"({"last":0,"messages":[]})");
}

TEST_P(PushTest, OnePushWakesEveryPollerOfTheUserAtOnce)
{
    const auto started = Clock::now();
    auto first = pollAsync("5", "appId=10558&since=0&wait=20");
    auto second = pollAsync("5", "appId=10558&since=0&wait=20");
    auto otherUser = pollAsync("6", "appId=10558&since=0&wait=2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pushFromOutside("5", 10558, "go");
    const std::string expected = R"({"last":1,"messages":[{"seq":1,"data":"go"}]})";
    EXPECT_EQ(first.get(), expected);
    EXPECT_EQ(second.get(), expected);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    // The other user's poll waits its full time and gets nothing.
    EXPECT_EQ(otherUser.get(), R"({"last":0,"messages":[]})");
}

TEST_P(PushTest, InProcessPushWakesAPollerToo)
{
    auto waiting = pollAsync("5", "appId=10744&since=0&wait=20");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t seq = 0;
    ASSERT_TRUE(server().db().addPush("5", 10744, "x", 0, &seq));
    server().hub().notifyPushed();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), R"({"last":1,"messages":[{"seq":1,"data":"x"}]})");
}

TEST_P(PushTest, WaitEndsWithNoMessages)
{
    const auto started = Clock::now();
    EXPECT_EQ(poll("1", "appId=10558&since=0&wait=1"), R"({"last":0,"messages":[]})");
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_P(PushTest, AClientAheadOfTheServerIsAnsweredAtOnce)
{
    const auto started = Clock::now();
    EXPECT_EQ(poll("1", "appId=10558&since=50&wait=20"), R"({"last":0,"messages":[]})");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

TEST_P(PushTest, StoppingTheServerEndsWaitingPolls)
{
    auto waiting = pollAsync("1", "appId=10558&since=0&wait=30");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = Clock::now();
    stopServer();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    waiting.get();
}

TEST_P(PushTest, BadTicketsAndQueries)
{
    auto client = apiClient();
    for (const std::string& ticket : {std::string(), std::string("1.2.3"), ticketFor("1", -5)}) {
        auto result = client.Get("/1.0/push/poll?appId=10558", {{"Authorization", ticket}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 403) << ticket;
    }
    for (const char* query : {"", "appId=x", "appId=10558&since=-1", "appId=10558&since=0&wait=z"}) {
        int status = 0;
        poll("1", query, &status);
        EXPECT_EQ(status, 400) << query;
    }
}

// A wave of pushes to many waiting pollers, each of its own user, stored in
// one transaction by another process (as a bulk push or a collection does):
// the hub reads them at once and shares the answers out; every waiter is
// answered exactly once, with its own message.
TEST_P(PushTest, AWaveAnswersEveryWaiterOnceWithItsOwnMessage)
{
    if (shared())
        GTEST_SKIP() << "the rows are written in one transaction through SQLite's own interface";
    zb::BackendDb db;
    ASSERT_TRUE(openOwnDb(db));
    zb::PushHub hub(db);
    hub.start();
    constexpr int kWaiters = 600;
    std::mutex lock;
    std::map<std::string, std::vector<std::string>> answered;
    for (int i = 0; i < kWaiters; ++i) {
        const std::string uid = std::to_string(1000 + i);
        uint64_t id = 0;
        bool mustRead = true;
        const auto admission = hub.wait(
            uid, 10558, 0, zb::PushHub::Clock::now() + std::chrono::seconds(60),
            [&lock, &answered, uid](int64_t last, const std::vector<zb::PushMessage>& messages) {
                std::lock_guard<std::mutex> guard(lock);
                std::vector<std::string>& got = answered[uid];
                got.push_back(std::to_string(last));
                for (const zb::PushMessage& m : messages)
                    got.push_back(m.data);
            },
            &id, &mustRead);
        ASSERT_EQ(admission, zb::PushHub::Admission::Waiting);
    }
    std::vector<std::string> uids;
    for (int i = 0; i < kWaiters; ++i)
        uids.push_back(std::to_string(1000 + i));
    ASSERT_TRUE(storePushesAtOnce(dataDir() + "/backend.db", uids));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (answered.size() == kWaiters || Clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    hub.shutdown();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(answered.size(), static_cast<size_t>(kWaiters));
    for (const auto& [uid, got] : answered)
        EXPECT_EQ(got, (std::vector<std::string>{"1", "for " + uid})) << uid;
    EXPECT_EQ(hub.waiting(), 0u);
}

// The same wave through the listener: 600 polls waiting on their
// connections, one push each stored in one transaction; every connection
// gets its own message (the answers of a wave are sent together).
TEST_P(PushTest, AWaveReachesEveryWaitingConnection)
{
    if (shared())
        GTEST_SKIP() << "the rows are written in one transaction through SQLite's own interface";
    constexpr int kPolls = 600;
    std::vector<int> sockets;
    std::vector<std::string> uids;
    for (int i = 0; i < kPolls; ++i) {
        uids.push_back(std::to_string(2000 + i));
        const int fd = openPoll(server().apiPort(), i, ticketFor(uids.back()));
        ASSERT_GE(fd, 0) << i;
        sockets.push_back(fd);
    }
    const auto waited = Clock::now() + std::chrono::seconds(20);
    while (server().hub().waiting() < static_cast<size_t>(kPolls) && Clock::now() < waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server().hub().waiting(), static_cast<size_t>(kPolls));
    ASSERT_TRUE(storePushesAtOnce(dataDir() + "/backend.db", uids));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kPolls; ++i) {
        EXPECT_EQ(readAnswerBody(sockets[i], deadline),
                  R"({"last":1,"messages":[{"seq":1,"data":"for )" + uids[i] + R"("}]})")
            << i;
        ::close(sockets[i]);
    }
}

// Poll notes of many clients go in one transaction through one statement:
// each row gets its own values, and a client noted again adds its polls.
TEST_P(PushTest, PollNotesOfManyClientsEachKeepTheirOwnValues)
{
    zb::BackendDb db;
    ASSERT_TRUE(openOwnDb(db));
    ASSERT_TRUE(db.notePolls({{{"31", 10558}, {1000, 2}}, {{"32", 10558}, {2000, 1}}, {{"32", 10744}, {3000, 5}}}));
    ASSERT_TRUE(db.notePolls({{{"31", 10558}, {4000, 3}}, {{"33", 10558}, {500, 1}}}));
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> rows;
    for (const zb::ClientRecord& c : db.listClients())
        rows[{c.uid, c.appId}] = {c.lastPollMs, c.polls};
    const std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> expected = {
        {{"31", 10558}, {4000, 5}}, {{"32", 10558}, {2000, 1}}, {{"32", 10744}, {3000, 5}}, {{"33", 10558}, {500, 1}}};
    EXPECT_EQ(rows, expected);
}

ZENTU_INSTANTIATE_FOR_ENGINES(PushTest);
