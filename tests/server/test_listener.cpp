// The listeners as clients meet them: busy ports, held and mistyped data
// folders, bodies without a length, slow and greedy clients, many waiting
// polls, https, and what clients are told to connect to.
#include "backendfixture.h"
#include "connectfrom.h"

#include "state/db.h"
#include "base/files.h"
#include "http/byterange.h"
#include "protocol/pushhub.h"

#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// A code of -1 stands for every run without an exit status of its own: a failed pipe or spawn, a
// timeout, or death by a signal. A test that expects 0, 1, 2 or 60 therefore fails in those cases
// too.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program with posix_spawn (the thread sanitizer allows it beside the
// server's threads, unlike a fork that goes on running code).
Ran runProgram(const QString& program, const QStringList& args, int timeoutMs = 20000)
{
    std::vector<std::string> texts{program.toStdString()};
    for (const QString& a : args)
        texts.push_back(a.toStdString());
    // The pointers lead into the strings of `texts`, so that vector must be complete before the
    // first is taken. Growing it later could move the strings and leave argv dangling. The closing
    // nullptr is how the started program finds the end of its arguments.
    std::vector<char*> argv;
    for (std::string& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    Ran ran;
    // Close-on-exec keeps the pipes out of the started program except for the copies that dup2
    // puts at 1 and 2, which do not carry the flag. A write end inherited by some other child
    // would hold back the end of input that the read loop waits for.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing to read: openssl s_client ends at the end of its input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    // posix_spawnp looks a bare name such as "curl" up in PATH and returns an error number instead
    // of setting errno. The result is only acted on once the pipes are closed, so that a failed
    // start takes the same way out.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&ran.out, &ran.err};
    // Counts the pipes that have not ended yet; after a failed start it is 0 and the loop is
    // skipped. The parent's write ends are already closed here, otherwise its own copies would
    // keep both pipes from ending and each run would last until the deadline.
    int open = spawned == 0 ? 2 : 0;
    while (open > 0 && Clock::now() < deadline) {
        // Both pipes are watched together, because a program that fills one while only the other
        // is read would block for good. The wait is cut into 100 ms slices so that the deadline is
        // checked even when the program prints nothing.
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as readable: once the last writer is gone it can come without POLLIN,
            // and only the read that then returns 0 marks the pipe as ended.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // poll skips entries with a negative descriptor, so an ended pipe no longer wakes
                // the loop. The descriptor itself is still in out[0] or err[0] and is closed after
                // the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // There is no child to collect. Going on with pid at -1 would make waitpid wait for any child
    // of the test process.
    if (spawned != 0)
        return ran;
    // A pipe still open here means the deadline passed. The program is killed so that the waitpid
    // below returns, and the run is reported as -1 whatever its status says.
    if (open > 0)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.code = open == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The back end runs as a process of its own beside the fixture's server, so exit codes, messages
// and the hold on a data folder are tested across processes.
Ran backend(const QStringList& args)
{
    return runProgram(ZENTU_BACKEND_EXE, args);
}

bool sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
        // connection the server has closed into an error return; without it SIGPIPE would end the
        // whole test program.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// What arrives until the peer closes or `timeoutMs` passes without data;
// *closed tells which.
std::string readUntilQuiet(int fd, int timeoutMs, bool* closed = nullptr)
{
    std::string in;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts again after each piece of data, so it limits the silence and not the
        // whole time of the call.
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset connection (-1) counts as closed just like an orderly end (0).
        if (n <= 0) {
            if (closed)
                *closed = true;
            return in;
        }
        in.append(buffer, static_cast<size_t>(n));
        if (in.find("\r\n\r\n") != std::string::npos) {
            // Whole when the body of Content-Length has arrived too.
            const auto head = in.find("\r\n\r\n");
            const auto at = in.find("Content-Length: ");
            // The 16 is the length of "Content-Length: " and the 4 that of the blank line's
            // "\r\n\r\n". With the head ending at offset 100 and a length of 46, the answer is
            // whole at 150 bytes. Requiring at < head keeps a body that contains the same words
            // from being taken for the header. Returning here, without waiting for silence, is
            // what lets a test send its next request on the same connection.
            if (at != std::string::npos && at < head &&
                in.size() - head - 4 >= std::stoul(in.substr(at + 16)))
                break;
        }
    }
    if (closed)
        *closed = false;
    return in;
}

std::string pollRequest(const std::string& ticket, const std::string& query)
{
    // The ticket goes into the header as it is, while the query is pasted in unescaped, so callers
    // pass one that is ready for a URL. HTTP/1.1 without "Connection: close" leaves the connection
    // open for another poll.
    return "GET /1.0/push/poll?" + query + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + ticket + "\r\n\r\n";
}

// Counts the threads of the whole test process, and the fixture's server runs inside it. Linux
// gives the number in /proc/self/status; -1 means the line was not found.
int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

} // namespace

TEST(ByteRangeTest, OneRangeIsServedAndTheRestIsTheWholeFile)
{
    struct Case {
        const char* header;
        int64_t first, length;
        bool partial, unsatisfiable;
    };
    // Each header is applied to a file of 100 bytes, whose last offset is 99. "bytes=-30" means
    // the last 30, so it starts at 100 - 30 = 70; "bytes=95-200" is cut to the 5 bytes that exist.
    // A well-formed range with no byte in the file, such as "bytes=100-", is unsatisfiable,
    // whereas a malformed, reversed or multiple one is ignored and the whole file is served as a
    // plain answer.
    const Case cases[] = {
        {"", 0, 100, false, false},
        {"bytes=0-9", 0, 10, true, false},
        {"bytes=90-", 90, 10, true, false},
        {"bytes=95-200", 95, 5, true, false},
        {"bytes=-30", 70, 30, true, false},
        {"bytes=-300", 0, 100, true, false},
        {"bytes=100-", 0, 0, true, true},
        {"bytes=-0", 0, 0, true, true},
        {"bytes=5-2", 0, 100, false, false},
        {"bytes=0-1,5-6", 0, 100, false, false},
        {"items=0-1", 0, 100, false, false},
        {"bytes=x-1", 0, 100, false, false},
    };
    for (const Case& c : cases) {
        const zb::http::ByteRange r = zb::http::pickByteRange(c.header, 100);
        EXPECT_EQ(r.unsatisfiable, c.unsatisfiable) << c.header;
        EXPECT_EQ(r.partial, c.partial) << c.header;
        // The zeros in the unsatisfiable rows only fill the table: first and length are not
        // compared there.
        if (!c.unsatisfiable) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.length, c.length) << c.header;
        }
    }
}

class ListenerTest : public BackendFixture {
protected:
    void SetUp() override
    {
        // The tests open many connections from few loopback addresses: 300 over three of them make
        // 100 each, 2000 over eight make 250 each. The cap has to be out of their way, and it must
        // be set before the base SetUp, as the server is up once that returns.
        options().maxConnectionsPerAddress = 5000;
        BackendFixture::SetUp();
    }

    std::string endpointsText()
    {
        std::string text;
        zb::readWholeFile(dataDir() + "/endpoints.json", &text);
        return text;
    }
};

TEST_F(ListenerTest, ABusyPortFailsServeWithItsReason)
{
    const int held = server().apiPort();
    TempDir other;
    // A fresh folder and storage port 0, which lets the system choose, leave the API port as the
    // only thing that can clash.
    const Ran ran = backend({"serve", "--data", other.path(), "--api-port", QString::number(held),
                             "--storage-port", "0"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "zentu-backend: serve: cannot listen on 127.0.0.1:" + std::to_string(held) +
                           ": Address already in use\n");
    // The port still belongs to the first server alone.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(apiGetAs("1", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"1\"}")),
                  R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})");
}

TEST_F(ListenerTest, ARefusedServeOnAHeldFolderChangesNothingInIt)
{
    const std::string before = endpointsText();
    // Two unreadable files would both give an empty text and compare equal at the end, so there
    // must be something to compare first.
    ASSERT_FALSE(before.empty());
    // Both ports are 0, so only the folder can be the reason for the refusal. A second server that
    // got as far as writing its endpoints would leave other port numbers in the file, and the last
    // comparison would show it.
    const Ran ran = backend({"serve", "--data", QString::fromStdString(dataDir()), "--api-port", "0",
                             "--storage-port", "0"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "zentu-backend: serve: another zentu-backend is serving " + dataDir() + "\n");
    EXPECT_EQ(endpointsText(), before);
}

TEST_F(ListenerTest, AdminCommandsRefuseAFolderWithoutADatabase)
{
    TempDir parent;
    // The parent exists but this folder does not, so a command that creates missing folders would
    // succeed in doing so and be caught by the fileExists check after its run.
    const QString typo = parent.path() + "/typo";
    // The list also varies how the folder is given: "--data X", "--data=X", and before or after
    // the positional words.
    const std::vector<QStringList> commands = {
        {"task", "add", "--data", typo, "--uid", "1", "--file", "{}", "--push"},
        {"push", "--data", typo, "--uid", "1", "--message", "hi"},
        {"tasks", "--data", typo},
        {"uploads", "--data=" + typo},
        {"reports", "--data", typo, "--json"},
        {"get", "--data", typo, "a.7z", "--out", parent.path() + "/a.7z"},
        {"fault", "--data", typo, "token", "status", "500"},
        {"ticket", "--data", typo, "--uid", "1"},
    };
    for (const QStringList& args : commands) {
        const Ran ran = backend(args);
        EXPECT_EQ(ran.code, 2) << args.join(' ').toStdString();
        EXPECT_EQ(ran.err, "zentu-backend: " + typo.toStdString() +
                               " holds no back-end database (start \"zentu-backend serve --data " +
                               typo.toStdString() + "\" first)\n")
            << args.join(' ').toStdString();
        EXPECT_EQ(ran.out, "");
        EXPECT_FALSE(zb::fileExists(typo.toStdString())) << args.join(' ').toStdString();
    }
    // The folder of a server is taken.
    const Ran pushed = backend({"push", "--data", QString::fromStdString(dataDir()), "--uid", "1"});
    // Unlike a second serve, an admin command works on a folder while a server is running on it.
    EXPECT_EQ(pushed.code, 0) << pushed.err;
}

TEST_F(ListenerTest, APostWithoutContentLengthHasAnEmptyBodyAndIsAnsweredAtOnce)
{
    const QString api = QString("http://127.0.0.1:%1").arg(server().apiPort());
    const QString storage = QString("http://127.0.0.1:%1").arg(server().storagePort());
    const QString token = QString::fromStdString(tokenFor("nolength.7z"));
    struct Case {
        QStringList args;
        std::string answer;
    };
    // curl sends no Content-Length for "-X POST" without data. The three rows stop at different
    // depths: the first at the method, the second at the missing token, and the third has a valid
    // token for this file name and so reaches the body, where nothing at all is not JSON.
    const Case cases[] = {
        {{"-X", "POST", api + "/1.0/check/isReportNew"}, R"({"data":{"code":0,"message":"no such endpoint or method"}} 404)"},
        {{"-X", "POST", storage + "/nolength.7z?uploads"}, R"({"error":"missing Authorization token"} 403)"},
        {{"-X", "POST", "-H", "Authorization: " + token, storage + "/nolength.7z?uploadid=" + QString(32, 'a')},
         R"({"error":"malformed JSON"} 400)"},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        // The -w format adds a space and the status after the body, which is why each expected
        // answer ends in " 404" or the like. If the server waited for a body, curl would give up
        // after 5 seconds with a non-zero exit code.
        const Ran ran = runProgram("curl", QStringList{"-s", "-m", "5", "-w", " %{http_code}"} + c.args);
        EXPECT_EQ(ran.code, 0) << c.args.join(' ').toStdString();
        EXPECT_EQ(ran.out, c.answer) << c.args.join(' ').toStdString();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    }
}

TEST_F(ListenerTest, SlowClientsDoNotDelayOthers)
{
    // Three hundred connections that send half a request line and then
    // nothing, from other loopback addresses than the normal client's.
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 3);
        const int fd = connectFrom(from.c_str(), i % 2 ? server().apiPort() : server().storagePort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /1.0/check/isReportNew?da"));
        slow.push_back(fd);
    }
    for (int i = 0; i < 20; ++i) {
        const auto started = Clock::now();
        int status = 0;
        apiGetAs("1", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"1\"}"), &status);
        EXPECT_EQ(status, 200);
        // Each request is timed alone, so a single one stuck behind the unfinished requests fails
        // the test even if the others are quick.
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    }
    for (int fd : slow)
        ::close(fd);
}

TEST_F(ListenerTest, ASilentConnectionIsClosedAfterTheReadTimeout)
{
    restartServerWith([](zb::ServeOptions& o) { o.readTimeoutSeconds = 1; });
    const int fd = connectFrom("127.0.0.1", server().apiPort());
    ASSERT_GE(fd, 0);
    // The blank line that ends the head is left out, so the request never becomes complete and
    // only the read timeout can end it.
    ASSERT_TRUE(sendAll(fd, "GET /1.0/check/isReportNew HTTP/1.1\r\nHost: x\r\n"));
    bool closed = false;
    const auto started = Clock::now();
    // The 4000 ms of patience exceed the 3500 ms allowed below, so a server that keeps the
    // connection open is seen as closed == false and not as a test that stopped looking too early.
    readUntilQuiet(fd, 4000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(3500));
    ::close(fd);
}

TEST_F(ListenerTest, ConnectionsPerAddressAreCapped)
{
    restartServerWith([](zb::ServeOptions& o) { o.maxConnectionsPerAddress = 4; });
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        // A connection takes a place by being open; these four send nothing and are held until the
        // end of the test.
        held.push_back(connectFrom("127.0.0.2", server().apiPort()));
        ASSERT_GE(held.back(), 0);
    }
    // The fifth from that address is closed unanswered ...
    const int fifth = connectFrom("127.0.0.2", server().apiPort());
    ASSERT_GE(fifth, 0);
    // The result is not checked because the server may have closed the connection before the
    // request is sent.
    sendAll(fifth, "GET /1.0/check/nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // An empty answer alone could also be three seconds of silence, so the close is checked
    // separately.
    EXPECT_EQ(readUntilQuiet(fifth, 3000, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fifth);
    // ... while another address is served.
    int status = 0;
    apiGetAs("1", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"1\"}"), &status);
    EXPECT_EQ(status, 200);
    // Each close is the library's, and the log tells it: once, however many
    // are closed in a row (a flood must not become a flood of lines).
    for (int i = 0; i < 30; ++i) {
        const int more = connectFrom("127.0.0.2", server().apiPort());
        ASSERT_GE(more, 0);
        bool gone = false;
        readUntilQuiet(more, 3000, &gone);
        EXPECT_TRUE(gone);
        ::close(more);
    }
    // The fifth connection and the thirty after it make 31 closes with the same text. Within one
    // window only the first is logged. A later line with a count of those left out would contain
    // this text too and raise the number found.
    const std::string log = serverLog();
    const std::string line = "api: Server reached connection limit. Closing inbound connection.";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << log;
    for (int fd : held)
        ::close(fd);
}

TEST_F(ListenerTest, PollsBeyondTheBoundAreAnswered503WithRetryAfter)
{
    restartServerWith([](zb::ServeOptions& o) { o.maxWaitingPolls = 3; });
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(connectFrom("127.0.0.1", server().apiPort()));
        ASSERT_TRUE(sendAll(waiting.back(), pollRequest(ticketFor("77"), "appId=10558&since=0&wait=20")));
    }
    // A request that has been sent is not yet a poll that waits. Without this wait of up to 5
    // seconds (500 times 10 ms) the next poll could arrive while the hub still has room and be
    // accepted.
    for (int i = 0; i < 500 && server().hub().waiting() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server().hub().waiting(), 3u);

    auto client = apiClient();
    // The refused poll belongs to another user than the three waiting ones, which shows that the
    // bound is shared by all users.
    auto refused = client.Get("/1.0/push/poll?appId=10558&since=0&wait=20", {{"Authorization", ticketFor("78")}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "10");
    EXPECT_EQ(refused->body, R"({"error":"too many waiting polls"})");
    // A poll that need not wait is still answered.
    EXPECT_EQ(client.Get("/1.0/push/poll?appId=10558", {{"Authorization", ticketFor("78")}})->status, 200);

    // The push is written through a database connection of the test's own, so the server has to
    // notice it by itself. All three polls are for user 77, and the single push must wake each of
    // them.
    zb::BackendDb db;
    std::string error;
    ASSERT_TRUE(db.open(dataDir(), &error)) << error;
    int64_t seq = 0;
    ASSERT_TRUE(db.addPush("77", 10558, "wake", 0, &seq));
    for (int fd : waiting) {
        const std::string answer = readUntilQuiet(fd, 5000);
        EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
        EXPECT_NE(answer.find(R"({"last":1,"messages":[{"seq":1,"data":"wake"}]})"), std::string::npos) << answer;
        ::close(fd);
    }
}

TEST_F(ListenerTest, ThousandsOfWaitingPollsTakeNoThreadAndEachGetsItsPush)
{
    constexpr int kPollers = 2000;
    // With 2000 polls on 4 threads per listener, polls that each held a thread could never all
    // wait at once, and the count below would not be reached.
    restartServerWith([](zb::ServeOptions& o) { o.threadsPerListener = 4; });
    std::vector<int> pollers;
    std::vector<std::string> tickets;
    for (int i = 0; i < kPollers; ++i)
        tickets.push_back(ticketFor(std::to_string(1000 + i)));
    // Taken after the tickets are made and before the first poll connects, so a rise can be put
    // down to the waiting polls.
    const int threadsBefore = threadCount();
    for (int i = 0; i < kPollers; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 8);
        pollers.push_back(connectFrom(from.c_str(), server().apiPort()));
        ASSERT_GE(pollers.back(), 0) << i;
        ASSERT_TRUE(sendAll(pollers.back(), pollRequest(tickets[i], "appId=10558&since=0&wait=30")));
    }
    for (int i = 0; i < 1000 && server().hub().waiting() < static_cast<size_t>(kPollers); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server().hub().waiting(), static_cast<size_t>(kPollers));
    EXPECT_LE(threadCount(), threadsBefore + 2) << "a waiting poll holds no thread";

    // Other requests are answered at once meanwhile.
    for (int i = 0; i < 10; ++i) {
        const auto started = Clock::now();
        int status = 0;
        apiGetAs("1", "/1.0/check/isReportNew?data=" + encode("{\"uid\":\"1\"}"), &status);
        EXPECT_EQ(status, 200);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200));
    }

    // One push to every poller, from another process's connection.
    {
        zb::BackendDb db;
        std::string error;
        ASSERT_TRUE(db.open(dataDir(), &error)) << error;
        for (int i = 0; i < kPollers; ++i) {
            int64_t seq = 0;
            // Each user has a numbering of its own: every one of these pushes is the first for its
            // user, so all 2000 answers carry seq 1 and differ only in their text.
            ASSERT_TRUE(db.addPush(std::to_string(1000 + i), 10558, "m" + std::to_string(i), 0, &seq));
        }
    }
    int answered = 0;
    for (int i = 0; i < kPollers; ++i) {
        const std::string answer = readUntilQuiet(pollers[i], 10000);
        // For i = 7 the pieces join to {"last":1,"messages":[{"seq":1,"data":"m7"}]}. The text
        // names the poller, so a push delivered to the wrong connection does not match.
        const std::string want = R"({"last":1,"messages":[{"seq":1,"data":"m)" + std::to_string(i) + "\"}]}";
        if (answer.find(want) != std::string::npos)
            ++answered;
        else
            ADD_FAILURE() << i << ": " << answer;
        ::close(pollers[i]);
        // Stops at the first failure, since each missing answer costs up to 10 seconds and 2000 of
        // them would take more than five hours.
        if (HasFailure())
            break;
    }
    EXPECT_EQ(answered, kPollers);
    EXPECT_EQ(server().hub().waiting(), 0u);
}

TEST_F(ListenerTest, ClientsAreToldThePublicAddresses)
{
    restartServerWith([](zb::ServeOptions& o) {
        // The slash at the end is expected to be gone in endpoints.json, so that clients can
        // append a path that starts with one.
        o.publicApi = "https://logs.example.com/";
        o.publicStorage = "[2001:db8::5]:443";
    });
    const Json endpoints = Json::parse(endpointsText());
    EXPECT_EQ(endpoints["api"], "https://logs.example.com");
    EXPECT_EQ(endpoints["storage"], "[2001:db8::5]:443");
    // The scheme follows the server's own listener, which has no certificate here, and not the
    // https of the public API address.
    EXPECT_EQ(endpoints["storageScheme"], "http");
    EXPECT_FALSE(endpoints.contains("caFile"));
    const std::string token = tokenFor("pub.7z");
    auto client = storageClient();
    auto init = client.Post("/pub.7z?uploads", {{"Authorization", token}}, "", "x/y");
    ASSERT_TRUE(init);
    // An upload is told where to send its parts by "zone", which must be the same public address
    // as in endpoints.json and not the loopback port this client used.
    EXPECT_EQ(Json::parse(init->body)["zone"], "[2001:db8::5]:443");
}

TEST_F(ListenerTest, AnIpv6BindIsToldInBrackets)
{
    // The fixture's server has to let go of the data folder first, as a second server on a held
    // folder is refused.
    stopServer();
    options().bind = "::1";
    zb::BackendServer v6;
    std::string error;
    // A machine without IPv6 loopback cannot run this test, so a failed start skips it and shows
    // the reason.
    if (!v6.start(options(), &error))
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    EXPECT_EQ(v6.apiUrl(), "http://[::1]:" + std::to_string(v6.apiPort()));
    EXPECT_EQ(v6.storageHost(), "[::1]:" + std::to_string(v6.storagePort()));
    // -g turns off curl's URL patterns; otherwise the brackets around the address would be read as
    // a range.
    const Ran ran = runProgram("curl", {"-s", "-g", "-w", " %{http_code}",
                                        QString::fromStdString(v6.apiUrl()) + "/1.0/check/nothing"});
    EXPECT_EQ(ran.out, R"({"data":{"code":0,"message":"no such endpoint or method"}} 404)");
    v6.stop();
}

// A CA, a server certificate for 127.0.0.1 signed by it, and an unrelated CA,
// all made with openssl for this test.
class HttpsTest : public BackendFixture {
protected:
    // The order matters: the CA and the server's request must exist before the signing step reads
    // them, and the three TLS options must be set before the base SetUp.
    void SetUp() override
    {
        m_pki = m_certs.path().toStdString();
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki("ca.key"), "-out",
                             pki("ca.pem"), "-days", "2", "-subj", "/CN=Listener Test CA"}));
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki("other.key"), "-out",
                             pki("other.pem"), "-days", "2", "-subj", "/CN=Other CA"}));
        ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki("server.key"), "-out",
                             pki("server.csr"), "-subj", "/CN=127.0.0.1"}));
        // Clients check an IP address against subjectAltName and not against the CN. It is handed
        // to the signing step in a file of its own because the request made above does not carry
        // it.
        ASSERT_TRUE(zb::writeFileAtomically(m_pki + "/ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n", 0600));
        ASSERT_TRUE(openssl({"x509", "-req", "-in", pki("server.csr"), "-CA", pki("ca.pem"), "-CAkey",
                             pki("ca.key"), "-CAcreateserial", "-out", pki("server.pem"), "-days", "2",
                             "-extfile", pki("ext")}));
        options().tlsCertFile = m_pki + "/server.pem";
        options().tlsKeyFile = m_pki + "/server.key";
        options().tlsCaFile = m_pki + "/ca.pem";
        BackendFixture::SetUp();
    }

    QString pki(const char* name) const { return QString::fromStdString(m_pki + "/" + name); }

    static bool openssl(const QStringList& args)
    {
        // Making an RSA key can be slow on a busy machine or under a sanitizer, hence 60 seconds
        // in place of the usual 20.
        const Ran ran = runProgram("openssl", args, 60000);
        EXPECT_EQ(ran.code, 0) << ran.err;
        return ran.code == 0;
    }

    // curl with the CA, the body in a file; returns "BODY STATUS".
    Ran curl(const QStringList& args, const char* ca = "ca.pem")
    {
        // -s hides the progress display and -S brings error messages back, so a failed call
        // explains itself in `err`.
        return runProgram("curl", QStringList{"-s", "-S", "--cacert", pki(ca), "-w", " %{http_code}"} + args);
    }

    // Both URLs are built from ports that are 0 until the test fills them in, so a test must set
    // m_server_api and m_server_storage before it uses them.
    QString api() const { return QString("https://127.0.0.1:%1").arg(m_server_api); }
    QString storage() const { return QString("https://127.0.0.1:%1").arg(m_server_storage); }

    TempDir m_certs;
    std::string m_pki;
    int m_server_api = 0;
    int m_server_storage = 0;
};

TEST_F(HttpsTest, TheWholeApiAndStorageOverHttpsAndNothingWithAnotherCa)
{
    m_server_api = server().apiPort();
    m_server_storage = server().storagePort();
    const Json endpoints = Json::parse([&] {
        std::string text;
        zb::readWholeFile(dataDir() + "/endpoints.json", &text);
        return text;
    }());
    EXPECT_EQ(endpoints["api"], "https://127.0.0.1:" + std::to_string(m_server_api));
    EXPECT_EQ(endpoints["storageScheme"], "https");
    EXPECT_EQ(endpoints["caFile"], m_pki + "/ca.pem");

    // Encoded because it travels in the query of the URL here; the poll further down puts its
    // ticket into a header as it is.
    const std::string ticket = encode(ticketFor("4321"));
    const Ran token = curl({api() + "/1.0/check/getToken?appId=1004&data=" +
                            QString::fromStdString(encode("{\"fileName\":\"tls.7z\"}")) + "&sign=" +
                            QString::fromStdString(ticket)});
    ASSERT_EQ(token.code, 0) << token.err;
    // The last space is the one from the -w format, so cutting there leaves the JSON body whole
    // even if it contains spaces.
    const std::string tokenBody = token.out.substr(0, token.out.rfind(' '));
    const QString t = QString::fromStdString(Json::parse(tokenBody)["data"]["token"]["token"].get<std::string>());
    const Ran init = curl({"-X", "POST", "-H", "Authorization: " + t, storage() + "/tls.7z?uploads"});
    ASSERT_EQ(init.out.substr(init.out.rfind(' ')), " 200") << init.out << init.err;
    const QString id = QString::fromStdString(Json::parse(init.out.substr(0, init.out.rfind(' ')))["uploadid"].get<std::string>());
    // The size is no multiple of the 2 MiB part: part 0 holds 2 MiB and part 1 the remaining 1 MiB
    // and 5 bytes. Part numbers start at 0.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 5, 9);
    ASSERT_TRUE(zb::writeFileAtomically(m_pki + "/part0", bytes.substr(0, 2 * 1024 * 1024), 0600));
    ASSERT_TRUE(zb::writeFileAtomically(m_pki + "/part1", bytes.substr(2 * 1024 * 1024), 0600));
    for (int n = 0; n < 2; ++n) {
        const Ran put = curl({"-X", "PUT", "-H", "Authorization: " + t, "--data-binary",
                              "@" + pki(n == 0 ? "part0" : "part1"),
                              storage() + "/tls.7z?partnumber=" + QString::number(n) + "&uploadid=" + id});
        EXPECT_EQ(put.out, "{} 200") << put.err;
    }
    const Ran done = curl({"-X", "POST", "-H", "Authorization: " + t, "--data", "{\"partcount\":2}",
                           storage() + "/tls.7z?uploadid=" + id});
    EXPECT_EQ(done.out, R"({"filestatus":"0"} 200)") << done.err;
    // The body goes to a file, so only the status is left on standard output.
    const Ran got = curl({"-o", pki("back"), "-H", "Authorization: " + t, storage() + "/tls.7z"});
    EXPECT_EQ(got.out, " 200") << got.err;
    std::string back;
    ASSERT_TRUE(zb::readWholeFile(m_pki + "/back", &back, 8 << 20));
    EXPECT_EQ(sha256(back), sha256(bytes));
    const Ran poll = curl({"-H", "Authorization: " + QString::fromStdString(ticketFor("4321")),
                           api() + "/1.0/push/poll?appId=10558"});
    EXPECT_EQ(poll.out, R"({"last":0,"messages":[]} 200)") << poll.err;

    // Another CA: no request gets through, over either listener.
    for (const QString& url : {api() + "/1.0/push/poll?appId=10558", storage() + "/tls.7z?fileinformation"}) {
        const Ran refused = curl({url}, "other.pem");
        // 60 is curl's exit code for a server certificate it cannot verify with the given CA. It
        // ends the call during the handshake, before a request is sent.
        EXPECT_EQ(refused.code, 60) << refused.out << refused.err;
    }
    // Plain http is not spoken on an https listener.
    const Ran plain = runProgram("curl", {"-s", "-m", "5", "-w", "%{http_code}",
                                          QString("http://127.0.0.1:%1/1.0/check/nothing").arg(m_server_api)});
    // 404 is what this path answers when HTTP is understood, so that is the one result that must
    // not appear.
    EXPECT_NE(plain.out, "404");
}

TEST_F(ListenerTest, APollRightAfterItsWakeMissesNoPush)
{
    // The hub answers a re-poll at its last fanned-out number without a look
    // at the database; a push in between must still reach it.
    zb::BackendDb db;
    std::string error;
    ASSERT_TRUE(db.open(dataDir(), &error)) << error;
    const std::string ticket = ticketFor("4242");
    // All 30 rounds use this one connection, which works because readUntilQuiet returns as soon as
    // an answer is whole.
    const int fd = connectFrom("127.0.0.1", server().apiPort());
    ASSERT_GE(fd, 0);
    int64_t since = 0;
    for (int round = 1; round <= 30; ++round) {
        ASSERT_TRUE(sendAll(fd, pollRequest(ticket, "appId=10558&since=" + std::to_string(since) + "&wait=20")));
        if (round % 2 == 0) // half the rounds push before the poll waits
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int64_t seq = 0;
        ASSERT_TRUE(db.addPush("4242", 10558, "r" + std::to_string(round), 0, &seq));
        // The 5 seconds are shorter than the poll's own 20, so a missed push shows up as an empty
        // text here and not as the poll's late answer.
        const std::string answer = readUntilQuiet(fd, 5000);
        // Exactly one message may come back. Round 3 asks since=2 and must get last 3 with "r3"
        // alone; a lost push or a repeated one would change the text.
        const std::string want = "{\"last\":" + std::to_string(round) + ",\"messages\":[{\"seq\":" +
                                 std::to_string(round) + ",\"data\":\"r" + std::to_string(round) + "\"}]}";
        ASSERT_NE(answer.find(want), std::string::npos) << round << ": " << answer;
        since = round;
    }
    ::close(fd);
}

// Every https listener speaks TLS 1.2 and 1.3 alone, with ECDHE key
// exchange and AEAD suites: openssl's client, offered one thing at a time.
TEST_F(HttpsTest, OnlyTls12And13WithEcdheAndAeadSuitesAreAccepted)
{
    struct Case {
        QStringList offer;
        bool accepted;
    };
    // SECLEVEL=0 lowers the limits of openssl's own client, so that a refusal of the old versions
    // is the server's. -cipher concerns TLS 1.2 and older, -ciphersuites only TLS 1.3, and the
    // last row offers the client's TLS 1.3 defaults.
    const Case cases[] = {
        {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
        {{"-tls1_2", "-cipher", "AES128-SHA@SECLEVEL=0"}, false},         // RSA key exchange, CBC
        {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},             // RSA key exchange
        {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false},     // finite-field DH
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},          // CBC with SHA-1
        {{"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}, false},
        {{"-tls1_3", "-groups", "ffdhe2048"}, false},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
        {{"-tls1_3"}, true},
    };
    for (const int port : {server().apiPort(), server().storagePort()}) {
        for (const Case& c : cases) {
            const Ran ran = runProgram("openssl", QStringList{"s_client", "-connect",
                                                              QString("127.0.0.1:%1").arg(port), "-CAfile",
                                                              pki("ca.pem")} + c.offer,
                                       10000);
            const std::string what = c.offer.join(' ').toStdString() + " on " + std::to_string(port);
            // With its input empty, s_client leaves right after the handshake: 0 when one was
            // completed, non-zero when the server refused. A certificate that does not verify
            // would not change that code, so the accepted rows look for the verify line as well.
            EXPECT_EQ(ran.code == 0, c.accepted) << what << "\n" << ran.out << ran.err;
            if (c.accepted)
                EXPECT_NE(ran.out.find("Verify return code: 0 (ok)"), std::string::npos) << what;
        }
    }
}
