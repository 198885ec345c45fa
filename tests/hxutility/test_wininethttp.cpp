#include "hx/wininethttp.h"
#include "closedport.h"
#include "logcapture.h"
#include "scriptedserver.h"
#include "tlstestserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using HxUtility::http::CWinInetHttpBase;

namespace {

constexpr size_t kPartSize = 2 * 1024 * 1024;

// Bytes that differ from part to part and position to position, so a shifted
// or truncated body shows.
std::string partBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
    return bytes;
}

ScriptedAnswer answer(int status, int delayMs = 0)
{
    ScriptedAnswer a;
    a.status = status;
    a.body = "{}";
    a.delayMs = delayMs;
    return a;
}

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class WinInetHttpTest : public ::testing::Test {
protected:
    // The sequence the part upload makes for one part.
    bool sendPart(CWinInetHttpBase& http, const std::string& target, const std::string& headers,
                  const std::string& body, const std::string& verb = "PUT")
    {
        http.SetConfig(0);
        http.Open();
        bool sent = http.SendRequest(url(target), headers, body.data(), body.size(), verb);
        http.Close();
        return sent;
    }

    std::string url(const std::string& target) const { return "http://" + server.host() + target; }

    ScriptedServer server;
};

} // namespace

TEST_F(WinInetHttpTest, APartGoesOutAsOnePutWithExactHeaderAndBody)
{
    server.script({"PUT", "/7_20240101_ab.7z", "partnumber="}, {answer(200)});
    const std::string body = partBytes(kPartSize, 1);
    CWinInetHttpBase http;
    ASSERT_TRUE(sendPart(http, "/7_20240101_ab.7z?partnumber=0&uploadid=u%2B1", "Authorization:tok-123\r\n", body));
    EXPECT_EQ(http.GetStatusCode(), 200u);

    ASSERT_EQ(server.requestCount(), 1u);
    RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/7_20240101_ab.7z?partnumber=0&uploadid=u%2B1");
    EXPECT_NE(request.rawHead.find("\r\nAuthorization:tok-123\r\n"), std::string::npos) << request.rawHead;
    EXPECT_EQ(request.header("Content-Length"), std::to_string(kPartSize));
    EXPECT_FALSE(request.chunked);
    EXPECT_FALSE(request.hasHeader("Expect"));
    EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(request.body == body);
}

TEST_F(WinInetHttpTest, HeaderBlockLinesAreSentInOrderAndAnEmptyValueIsKept)
{
    server.script({"POST", "/x", ""}, {answer(200)});
    CWinInetHttpBase http;
    ASSERT_TRUE(sendPart(http, "/x", "X-First:1\r\nAuthorization:\r\n\r\nX-Last: 3\r\n", "abc", "POST"));
    RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "abc");
    EXPECT_EQ(request.header("Content-Length"), "3");
    size_t first = request.rawHead.find("\r\nX-First:1\r\n");
    size_t empty = request.rawHead.find("\r\nAuthorization:");
    size_t last = request.rawHead.find("\r\nX-Last: 3\r\n");
    ASSERT_NE(first, std::string::npos) << request.rawHead;
    ASSERT_NE(empty, std::string::npos) << request.rawHead;
    ASSERT_NE(last, std::string::npos) << request.rawHead;
    EXPECT_LT(first, empty);
    EXPECT_LT(empty, last);
    EXPECT_TRUE(request.hasHeader("Authorization"));
    EXPECT_EQ(request.header("Authorization"), "");
}

TEST_F(WinInetHttpTest, ConsecutiveSendsReuseOneConnection)
{
    server.script({"PUT", "/f.7z", ""}, {answer(200)});
    CWinInetHttpBase http;
    for (unsigned part = 0; part < 3; ++part) {
        SCOPED_TRACE(part);
        const std::string body = partBytes(kPartSize, part);
        ASSERT_TRUE(sendPart(http, "/f.7z?partnumber=" + std::to_string(part), "Authorization:t\r\n", body));
        EXPECT_EQ(http.GetStatusCode(), 200u);
    }
    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(requests[0].connectionId, requests[2].connectionId);
    EXPECT_TRUE(requests[2].body == partBytes(kPartSize, 2));
}

TEST_F(WinInetHttpTest, ErrorStatusesAreAnswersAndFailuresGiveStatusZero)
{
    server.script({"PUT", "/forbidden", ""}, {answer(403)});
    server.script({"PUT", "/broken", ""}, {answer(500)});
    ScriptedAnswer drop;
    drop.dropConnection = true;
    server.script({"PUT", "/drop", ""}, {drop});
    server.script({"PUT", "/ok", ""}, {answer(200)});

    CWinInetHttpBase http;
    EXPECT_TRUE(sendPart(http, "/forbidden", "Authorization:old\r\n", "x"));
    EXPECT_EQ(http.GetStatusCode(), 403u);
    EXPECT_TRUE(sendPart(http, "/broken", "Authorization:t\r\n", "x"));
    EXPECT_EQ(http.GetStatusCode(), 500u);

    EXPECT_FALSE(sendPart(http, "/drop", "Authorization:t\r\n", "x"));
    EXPECT_EQ(http.GetStatusCode(), 0u);

    // The object is still usable after a failure.
    EXPECT_TRUE(sendPart(http, "/ok", "Authorization:t\r\n", "x"));
    EXPECT_EQ(http.GetStatusCode(), 200u);

    http.Open();
    std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
    EXPECT_FALSE(http.SendRequest(refused, "Authorization:t\r\n", "x", 1, "PUT"));
    http.Close();
    EXPECT_EQ(http.GetStatusCode(), 0u);
}

TEST_F(WinInetHttpTest, AbortFromAnotherThreadEndsAStalledSendPromptly)
{
    server.script({"PUT", "/stall", ""}, {answer(200, 20000)});
    CWinInetHttpBase http;
    const std::string body = partBytes(kPartSize, 3);
    std::atomic<bool> sent{true};
    std::atomic<long long> returnedAtMs{0};
    Clock::time_point start = Clock::now();
    std::thread worker([&] {
        sent = sendPart(http, "/stall", "Authorization:t\r\n", body);
        returnedAtMs = millisecondsSince(start);
    });
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    long long abortAtMs = millisecondsSince(start);
    http.Abort();
    worker.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(http.GetStatusCode(), 0u);
    EXPECT_LT(returnedAtMs - abortAtMs, 200);

    // Aborted stays aborted until cleared.
    server.script({"PUT", "/ok", ""}, {answer(200)});
    EXPECT_FALSE(sendPart(http, "/ok", "Authorization:t\r\n", "x"));
    EXPECT_EQ(server.requestCount(), 1u);
    http.ClearAbort();
    EXPECT_TRUE(sendPart(http, "/ok", "Authorization:t\r\n", "x"));
    EXPECT_EQ(http.GetStatusCode(), 200u);
}

TEST_F(WinInetHttpTest, TheAbortCheckIsAskedDuringTheTransfer)
{
    server.script({"PUT", "/stall", ""}, {answer(200, 20000)});
    CWinInetHttpBase http;
    std::atomic<bool> stop{false};
    http.SetAbortCheck([&] { return stop.load(); });
    std::atomic<bool> sent{true};
    std::thread worker([&] { sent = sendPart(http, "/stall", "Authorization:t\r\n", "x"); });
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    Clock::time_point stopAt = Clock::now();
    stop = true;
    worker.join();
    EXPECT_FALSE(sent);
    EXPECT_LT(millisecondsSince(stopAt), 500);
}

class WinInetHttpsTest : public ::testing::Test {
protected:
    void TearDown() override { CWinInetHttpBase::SetCaFile(""); }
    TlsTestServer tls;
};

TEST_F(WinInetHttpsTest, ThePeerIsVerifiedAgainstTheCaFile)
{
    ASSERT_TRUE(tls.ready());
    struct Case {
        const char* name;
        std::string caFile;
        bool sent;
        unsigned int status;
    };
    const Case cases[] = {
        {"system store does not know the server", "", false, 0},
        {"unrelated CA file", tls.otherCertificateFile(), false, 0},
        {"the server's certificate as CA file", tls.certificateFile(), true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CWinInetHttpBase::SetCaFile(c.caFile);
        CWinInetHttpBase http;
        http.SetConfig(0);
        http.Open();
        EXPECT_EQ(http.SendRequest(tls.url("/part?partnumber=0"), "Authorization:t\r\n", "abc", 3, "PUT"), c.sent);
        http.Close();
        EXPECT_EQ(http.GetStatusCode(), c.status);
        // A refused peer's reason is logged; the URL's query is not.
        const QStringList lines = log.textsOf("CWinInetHttpBase::SendRequest");
        if (c.sent) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_EQ(lines[0], "TLS peer not accepted: SSL certificate problem: self-signed certificate");
        }
    }
}

TEST_F(WinInetHttpsTest, APeerWhoseCertificateNamesAnotherHostFails)
{
    ASSERT_TRUE(tls.ready());
    CWinInetHttpBase::SetCaFile(tls.certificateFile());
    std::string url = tls.url("/part?partnumber=0");
    url.replace(url.find("127.0.0.1"), 9, "localhost"); // the certificate is for 127.0.0.1 only
    LogCapture log;
    CWinInetHttpBase http;
    http.Open();
    EXPECT_FALSE(http.SendRequest(url, "Authorization:t\r\n", "abc", 3, "PUT"));
    EXPECT_EQ(http.GetStatusCode(), 0u);
    const QStringList lines = log.textsOf("CWinInetHttpBase::SendRequest");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("TLS peer not accepted: ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("localhost")) << lines[0].toStdString();
}
