#include "hx/hxhttp.h"
#include "closedport.h"
#include "proxysettingscope.h"
#include "hxhttpengine.h"
#include "scriptedserver.h"
#include "tempdir.h"
#include "tlstestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Takes completions as the component's objects do: through a named slot,
// reading the response from sender().
class CompletionReceiver : public QObject {
    Q_OBJECT
public:
    int calls = 0;
    bool bSuccessed = false;
    QObject* sender = nullptr;
    QPointer<HxHttpResponse> response;
    unsigned int status = 0;
    QByteArray body;
    QString url;

public slots:
    void slotDone(bool ok)
    {
        ++calls;
        bSuccessed = ok;
        sender = QObject::sender();
        response = qobject_cast<HxHttpResponse*>(sender);
        if (response) {
            status = response->status();
            body = response->readAll();
            url = response->getUrl();
        }
    }
};

// Takes the completion on another thread; what it saw is published by `done`.
class ThreadReceiver : public QObject {
    Q_OBJECT
public:
    std::atomic<bool> done{false};
    QThread* slotThread = nullptr;
    bool bSuccessed = false;
    QObject* sender = nullptr;
    QByteArray body;

public slots:
    void slotDone(bool ok)
    {
        slotThread = QThread::currentThread();
        bSuccessed = ok;
        sender = QObject::sender();
        if (auto* response = qobject_cast<HxHttpResponse*>(sender))
            body = response->readAll();
        done = true;
    }
};

namespace {

const char* const kSlot = "1slotDone(bool)";

ScriptedAnswer answer(int status, std::string body = "{}")
{
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

class HxHttpTest : public ::testing::Test {
protected:
    void TearDown() override { HxHttpEngine::setStallTimeoutForTests(0); }

    bool waitForCompletion(const CompletionReceiver& receiver, int timeoutMs = 10000)
    {
        return waitUntil([&] { return receiver.calls > 0; }, timeoutMs);
    }

    // Runs the event loop a little longer, so that deferred deletes and any
    // second completion would show.
    void settle() { waitUntil([] { return false; }, 50); }

    QString url(const std::string& target) const
    {
        return server.baseUrl() + QString::fromStdString(target);
    }

    ScriptedServer server;
};

} // namespace

TEST_F(HxHttpTest, StatusDecidesSuccessAndTheResponseIsTheSender)
{
    struct Case {
        int status;
        bool bSuccessed;
    };
    const Case cases[] = {{200, true}, {204, true}, {403, true}, {400, false}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::string path = "/status/" + std::to_string(c.status);
        server.script({"GET", path, ""}, {answer(c.status, c.status == 204 ? "" : "{\"s\":1}")});
        CompletionReceiver receiver;
        HxHttpResponse* returned =
            HxHttpManager::getNocachedResponse(url(path + "?a=1"), QStringLiteral("collect"), &receiver, kSlot);
        ASSERT_TRUE(waitForCompletion(receiver));
        EXPECT_EQ(receiver.bSuccessed, c.bSuccessed);
        EXPECT_EQ(receiver.sender, returned);
        EXPECT_EQ(receiver.status, static_cast<unsigned int>(c.status));
        EXPECT_EQ(receiver.body, c.status == 204 ? QByteArray() : QByteArray("{\"s\":1}"));
        EXPECT_EQ(receiver.url, url(path + "?a=1"));
        // The facility deletes the response once the slot has returned.
        EXPECT_TRUE(waitUntil([&] { return receiver.response.isNull(); }, 2000));
        settle();
        EXPECT_EQ(receiver.calls, 1);
    }
}

TEST_F(HxHttpTest, GetUrlIsTheUrlAsGivenAndTheQueryGoesOutRaw)
{
    const std::string target = "/bucket/a_1.7z?partnumber=3&uploadid=x%2By%3D";
    server.script({"GET", "/bucket/*", ""}, {answer(200)});
    CompletionReceiver receiver;
    auto* request = new HxHttpRequest(url(target), QStringLiteral("collect"), HxHttpCachePolicy_Default, false);
    HxHttpManager::get(request, &receiver, kSlot);
    ASSERT_TRUE(waitForCompletion(receiver));
    EXPECT_TRUE(receiver.bSuccessed);
    EXPECT_EQ(receiver.url, url(target));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, target);
    EXPECT_EQ(server.requests()[0].query, "partnumber=3&uploadid=x%2By%3D");
}

TEST_F(HxHttpTest, MethodFollowsTheFlagAndHeadersGoOutInOrderWithTheHostAsGiven)
{
    server.script({"", "/*", ""}, {answer(200)});

    CompletionReceiver nocached;
    HxHttpManager::getNocachedResponse(url("/1.0/check/getToken?uid=7"), QStringLiteral("collect"), &nocached,
                                       kSlot);
    ASSERT_TRUE(waitForCompletion(nocached));

    CompletionReceiver query;
    auto* get = new HxHttpRequest(url("/f.7z?getlastpart&uploadid=u1"), QStringLiteral("collect"),
                                  HxHttpCachePolicy_Default, false);
    get->addHeader("Authorization", "token-1");
    HxHttpManager::get(get, &query, kSlot);
    ASSERT_TRUE(waitForCompletion(query));

    CompletionReceiver initiate;
    auto* post = new HxHttpRequest(url("/f.7z?uploads"), QStringLiteral("collect"), HxHttpCachePolicy_Default,
                                   true);
    post->addHeader("Host", "storage.example:18081");
    post->addHeader("Authorization", "token-2");
    post->addHeader("Content-Type", "application/x-7z-compressed");
    post->setBody("{\"partcount\":3}");
    HxHttpManager::get(post, &initiate, kSlot);
    ASSERT_TRUE(waitForCompletion(initiate));

    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/1.0/check/getToken?uid=7");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Authorization"), "token-1");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "{\"partcount\":3}");
    EXPECT_EQ(requests[2].header("Content-Length"), "15");
    EXPECT_EQ(requests[2].header("Host"), "storage.example:18081");

    // The caller's headers keep their relative order.
    std::vector<std::string> given;
    for (const auto& header : requests[2].headers) {
        for (const char* name : {"Host", "Authorization", "Content-Type"}) {
            if (header.first == name)
                given.push_back(header.first + "=" + header.second);
        }
    }
    EXPECT_EQ(given, (std::vector<std::string>{"Host=storage.example:18081", "Authorization=token-2",
                                               "Content-Type=application/x-7z-compressed"}));
}

TEST_F(HxHttpTest, TheSessionTicketGoesWithEveryLogApiRequestAndNowhereElse)
{
    server.script({"", "/*", ""}, {answer(200)});
    int asked = 0;
    HxHttpManager::setSession(url("/api/"), [&asked] { return QByteArray("ticket-") + QByteArray::number(++asked); });
    struct Case {
        const char* name;
        QString url;
        QByteArray ownAuthorization;
        std::string expected; // the Authorization header that arrived
    };
    const Case cases[] = {
        {"a log API request", url("/api/1.0/check/isReportNew?data=x"), {}, "ticket-1"},
        {"the base URL itself with a query", url("/api?x=1"), {}, "ticket-2"},
        {"a storage request keeps its token", url("/api/f.7z?uploads"), "token-1", "token-1"},
        {"a path that only begins like the base", url("/apix/1.0/check/isReportNew"), {}, ""},
        {"another path", url("/f.7z?fileinformation"), {}, ""},
        {"another host", QStringLiteral("http://localhost:%1/api/1.0/x").arg(server.port()), {}, ""},
    };
    for (const Case& c : cases) {
        auto* request = new HxHttpRequest(c.url, QStringLiteral("collect"), HxHttpCachePolicy_NoCache, false);
        if (!c.ownAuthorization.isEmpty())
            request->addHeader("Authorization", c.ownAuthorization);
        CompletionReceiver receiver;
        HxHttpManager::get(request, &receiver, kSlot);
        ASSERT_TRUE(waitForCompletion(receiver)) << c.name;
        const RecordedRequest recorded = server.requests().back();
        EXPECT_EQ(recorded.header("Authorization"), c.expected) << c.name;
        EXPECT_EQ(recorded.hasHeader("Authorization"), !c.expected.empty()) << c.name;
    }
    EXPECT_EQ(asked, 2);

    // An ended session sends nothing.
    HxHttpManager::setSession(QString(), nullptr);
    CompletionReceiver after;
    HxHttpManager::getNocachedResponse(url("/api/1.0/check/isReportNew"), QStringLiteral("collect"), &after, kSlot);
    ASSERT_TRUE(waitForCompletion(after));
    EXPECT_FALSE(server.requests().back().hasHeader("Authorization"));
}

TEST_F(HxHttpTest, TransportFailuresReachTheSlotAsFalse)
{
    struct Case {
        const char* name;
        QString url;
    };
    ScriptedAnswer drop;
    drop.dropConnection = true;
    server.script({"GET", "/drop", ""}, {drop});
    const Case cases[] = {
        {"refused", QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort())},
        {"dropped", url("/drop")},
        {"not a URL", QStringLiteral("not a url")},
        {"unsupported scheme", QStringLiteral("ftp://127.0.0.1/x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompletionReceiver receiver;
        HxHttpResponse* returned =
            HxHttpManager::getNocachedResponse(c.url, QStringLiteral("collect"), &receiver, kSlot);
        // Never completed inside the call itself.
        EXPECT_EQ(receiver.calls, 0);
        ASSERT_TRUE(waitForCompletion(receiver));
        EXPECT_FALSE(receiver.bSuccessed);
        EXPECT_EQ(receiver.sender, returned);
        EXPECT_EQ(receiver.status, 0u);
        EXPECT_EQ(receiver.url, c.url);
        settle();
        EXPECT_EQ(receiver.calls, 1);
    }
}

TEST_F(HxHttpTest, AnAnswerWithoutProgressTimesOut)
{
    HxHttpEngine::setStallTimeoutForTests(300);
    ScriptedAnswer stall = answer(200);
    stall.delayMs = 20000;
    server.script({"GET", "/stall", ""}, {stall});
    ScriptedAnswer slow = answer(200, "late");
    slow.delayMs = 100;
    server.script({"GET", "/slow", ""}, {slow});

    CompletionReceiver stalled;
    QElapsedTimer timer;
    timer.start();
    HxHttpManager::getNocachedResponse(url("/stall"), QStringLiteral("collect"), &stalled, kSlot);
    ASSERT_TRUE(waitForCompletion(stalled, 5000));
    EXPECT_FALSE(stalled.bSuccessed);
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_LT(timer.elapsed(), 3000);

    // An answer inside the time-out is not affected.
    CompletionReceiver slowReceiver;
    HxHttpManager::getNocachedResponse(url("/slow"), QStringLiteral("collect"), &slowReceiver, kSlot);
    ASSERT_TRUE(waitForCompletion(slowReceiver, 5000));
    EXPECT_TRUE(slowReceiver.bSuccessed);
    EXPECT_EQ(slowReceiver.body, "late");
}

TEST_F(HxHttpTest, BodiesOverTheCapFail)
{
    const std::string atCap(HxHttpEngine::kBodyCap, 'a');
    const std::string overCap(HxHttpEngine::kBodyCap + 1, 'b');
    struct Case {
        const char* name;
        const std::string* body;
        bool chunked;
        bool bSuccessed;
    };
    const Case cases[] = {
        {"at the cap", &atCap, false, true},
        {"over the cap, length known", &overCap, false, false},
        {"at the cap, chunked", &atCap, true, true},
        {"over the cap, chunked", &overCap, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAnswer big = answer(200, *c.body);
        big.chunkedBody = c.chunked;
        std::string path = "/big/" + std::to_string(&c - cases);
        server.script({"GET", path, ""}, {big});
        CompletionReceiver receiver;
        HxHttpManager::getNocachedResponse(url(path), QStringLiteral("collect"), &receiver, kSlot);
        ASSERT_TRUE(waitForCompletion(receiver));
        EXPECT_EQ(receiver.bSuccessed, c.bSuccessed);
        if (c.bSuccessed) {
            EXPECT_EQ(receiver.body.size(), static_cast<qsizetype>(c.body->size()));
        }
    }
}

TEST_F(HxHttpTest, RedirectsAreNotFollowed)
{
    ScriptedAnswer redirect = answer(302, "");
    redirect.headers = {{"Location", "/elsewhere"}};
    server.script({"GET", "/moved", ""}, {redirect});
    server.script({"GET", "/elsewhere", ""}, {answer(200)});
    CompletionReceiver receiver;
    HxHttpManager::getNocachedResponse(url("/moved"), QStringLiteral("collect"), &receiver, kSlot);
    ASSERT_TRUE(waitForCompletion(receiver));
    EXPECT_EQ(receiver.status, 302u);
    settle();
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/moved");
}

TEST_F(HxHttpTest, AReceiverDeletedBeforeCompletionIsLeftAlone)
{
    ScriptedAnswer slow = answer(200);
    slow.delayMs = 200;
    server.script({"GET", "/slow", ""}, {slow});
    auto* receiver = new CompletionReceiver;
    QPointer<HxHttpResponse> response =
        HxHttpManager::getNocachedResponse(url("/slow"), QStringLiteral("collect"), receiver, kSlot);
    ASSERT_TRUE(server.waitForRequests(1));
    delete receiver;
    EXPECT_TRUE(waitUntil([&] { return response.isNull(); }, 5000));

    // Deleted before the request even left.
    auto* early = new CompletionReceiver;
    QPointer<HxHttpResponse> earlyResponse =
        HxHttpManager::getNocachedResponse(url("/slow"), QStringLiteral("collect"), early, kSlot);
    delete early;
    EXPECT_TRUE(waitUntil([&] { return earlyResponse.isNull(); }, 5000));

    // The facility still serves others afterwards.
    CompletionReceiver next;
    HxHttpManager::getNocachedResponse(url("/slow"), QStringLiteral("collect"), &next, kSlot);
    ASSERT_TRUE(waitForCompletion(next));
    EXPECT_TRUE(next.bSuccessed);
}

TEST_F(HxHttpTest, RequestsWithoutAReceiverStillEnd)
{
    server.script({"GET", "/x", ""}, {answer(200)});
    QPointer<HxHttpResponse> response =
        HxHttpManager::getNocachedResponse(url("/x"), QStringLiteral("collect"), nullptr, nullptr);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(waitUntil([&] { return response.isNull(); }, 5000));
}

TEST_F(HxHttpTest, ProgressKeepsATransferAliveAndASilentGapEndsIt)
{
    HxHttpEngine::setStallTimeoutForTests(300);
    ScriptedAnswer trickle = answer(200, "0123456789abcdef0123456789abcdef");
    trickle.chunkedBody = true;
    trickle.chunkSize = 4;
    trickle.chunkDelayMs = 100; // 8 pieces: 700 ms in all, never 300 ms silent
    server.script({"GET", "/trickle", ""}, {trickle});
    ScriptedAnswer gap = trickle;
    gap.chunkSize = 16;
    gap.chunkDelayMs = 1500;
    server.script({"GET", "/gap", ""}, {gap});

    CompletionReceiver alive;
    HxHttpManager::getNocachedResponse(url("/trickle"), QStringLiteral("collect"), &alive, kSlot);
    ASSERT_TRUE(waitForCompletion(alive, 5000));
    EXPECT_TRUE(alive.bSuccessed);
    EXPECT_EQ(alive.body, "0123456789abcdef0123456789abcdef");

    CompletionReceiver silent;
    QElapsedTimer timer;
    timer.start();
    HxHttpManager::getNocachedResponse(url("/gap"), QStringLiteral("collect"), &silent, kSlot);
    ASSERT_TRUE(waitForCompletion(silent, 5000));
    EXPECT_FALSE(silent.bSuccessed);
    EXPECT_LT(timer.elapsed(), 1400);
}

namespace {

QStringList g_messages;

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages.append(message);
}

} // namespace

TEST_F(HxHttpTest, FailuresAreLoggedWithoutQueryValuesOrTheAuthorization)
{
    server.script({"", "/1.0/*", ""}, {answer(500, "{\"ticket\":\"secret-in-body\"}")});
    g_messages.clear();
    QtMessageHandler previous = qInstallMessageHandler(captureMessage);

    CompletionReceiver failed;
    HxHttpManager::getNocachedResponse(url("/1.0/check/getToken?ticket=secret-ticket&uid=1"),
                                       QStringLiteral("collect"), &failed, kSlot);
    CompletionReceiver refused;
    auto* request = new HxHttpRequest(
        QStringLiteral("http://127.0.0.1:%1/f.7z?uploads&sign=secret-sign").arg(closedPort()),
        QStringLiteral("collect"), HxHttpCachePolicy_Default, true);
    request->addHeader("Authorization", "secret-token");
    HxHttpManager::get(request, &refused, kSlot);
    bool done = waitUntil([&] { return failed.calls > 0 && refused.calls > 0; }, 10000);
    qInstallMessageHandler(previous);

    ASSERT_TRUE(done);
    ASSERT_FALSE(g_messages.isEmpty());
    for (const QString& message : g_messages) {
        EXPECT_FALSE(message.contains(QLatin1String("secret"))) << message.toStdString();
    }
    EXPECT_TRUE(g_messages.join(QLatin1Char('\n')).contains(QLatin1String("/1.0/check/getToken]")));
}

TEST_F(HxHttpTest, TheSlotRunsOnTheReceiversThread)
{
    server.script({"GET", "/x", ""}, {answer(200, "body")});
    QThread worker;
    worker.start();
    auto* receiver = new ThreadReceiver;
    receiver->moveToThread(&worker);
    HxHttpResponse* returned =
        HxHttpManager::getNocachedResponse(url("/x"), QStringLiteral("collect"), receiver, kSlot);
    ASSERT_TRUE(waitUntil([&] { return receiver->done.load(); }, 10000));
    EXPECT_EQ(receiver->slotThread, &worker);
    EXPECT_TRUE(receiver->bSuccessed);
    EXPECT_EQ(receiver->sender, returned);
    EXPECT_EQ(receiver->body, "body");
    worker.quit();
    worker.wait();
    delete receiver;
}

TEST(HxHttpsTest, ThePeerIsVerifiedAgainstTheCaFile)
{
    TlsTestServer tls;
    ASSERT_TRUE(tls.ready());
    struct Case {
        const char* name;
        std::string caFile;
        bool bSuccessed;
        unsigned int status;
    };
    const Case cases[] = {
        {"system store does not know the server", "", false, 0},
        {"unrelated CA file", tls.otherCertificateFile(), false, 0},
        {"the server's certificate as CA file", tls.certificateFile(), true, 200},
        {"trusted, but the certificate names 127.0.0.1, not localhost", tls.certificateFile(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HxHttpManager::setCaFile(QString::fromStdString(c.caFile));
        CompletionReceiver receiver;
        std::string target = tls.url("/1.0/check/getToken");
        const bool otherName = std::string(c.name).find("localhost") != std::string::npos;
        if (otherName)
            target.replace(target.find("127.0.0.1"), 9, "localhost");
        g_messages.clear();
        QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        HxHttpManager::getNocachedResponse(QString::fromStdString(target),
                                           QStringLiteral("collect"), &receiver, kSlot);
        const bool ended = waitUntil([&] { return receiver.calls > 0; }, 10000);
        qInstallMessageHandler(previous);
        ASSERT_TRUE(ended);
        if (otherName) {
            // Refused for its name, not for want of a connection.
            EXPECT_TRUE(g_messages.join("\n").contains(QLatin1String("host name")))
                << g_messages.join("\n").toStdString();
        }
        EXPECT_EQ(receiver.bSuccessed, c.bSuccessed);
        EXPECT_EQ(receiver.status, c.status);
        if (c.bSuccessed) {
            EXPECT_EQ(receiver.body, "{\"secure\":1}");
        }
    }
    HxHttpManager::setCaFile(QString());
}

#include "test_hxhttp.moc"

namespace {

std::mutex g_warningsMutex;
QStringList g_warnings;

// Qt's warnings (the facility's failure lines) while it lives.
class WarningCapture {
public:
    WarningCapture()
    {
        std::lock_guard<std::mutex> lock(g_warningsMutex);
        g_warnings.clear();
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard<std::mutex> lock(g_warningsMutex);
            g_warnings << text;
        });
    }
    ~WarningCapture() { qInstallMessageHandler(m_previous); }
    QString joined() const
    {
        std::lock_guard<std::mutex> lock(g_warningsMutex);
        return g_warnings.join(QLatin1Char('\n'));
    }

private:
    QtMessageHandler m_previous = nullptr;
};

} // namespace

TEST_F(HxHttpTest, RequestsGoThroughTheProxyOfTheSettingWithItsBasicCredentials)
{
    // The server plays the proxy: it asks for credentials, then answers.
    ScriptedAnswer challenge = answer(407, "");
    challenge.headers = {{"Proxy-Authenticate", "Basic realm=\"zentu\""}};
    server.script({"GET", "*", ""}, {challenge, answer(200, "{\"ok\":1}")});
    ProxySettingScope scope("http://alice:s%40cret@" + server.host());
    const QString far = QStringLiteral("http://far.invalid:18080/1.0/check/isReportNew?appId=1&data=x");
    CompletionReceiver receiver;
    HxHttpManager::getNocachedResponse(far, QStringLiteral("collect"), &receiver, kSlot);
    ASSERT_TRUE(waitForCompletion(receiver));
    EXPECT_TRUE(receiver.bSuccessed);
    EXPECT_EQ(receiver.status, 200u);
    EXPECT_EQ(receiver.body, QByteArray("{\"ok\":1}"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(request.rawHead.substr(0, request.rawHead.find("\r\n")), "GET " + far.toStdString() + " HTTP/1.1");
    EXPECT_FALSE(requests[0].hasHeader("Proxy-Authorization"));
    // base64("alice:s@cret")
    EXPECT_EQ(requests[1].header("Proxy-Authorization"), "Basic YWxpY2U6c0BjcmV0");
}

TEST_F(HxHttpTest, AProxyThatIsDownFailsTheRequestAndTheLogNamesIt)
{
    const int port = closedPort();
    ProxySettingScope scope("http://bob:hidden@127.0.0.1:" + std::to_string(port));
    WarningCapture warnings;
    CompletionReceiver receiver;
    HxHttpManager::getNocachedResponse(QStringLiteral("http://far.invalid:18080/1.0/check/getToken?sign=s"),
                                       QStringLiteral("collect"), &receiver, kSlot);
    ASSERT_TRUE(waitForCompletion(receiver));
    EXPECT_FALSE(receiver.bSuccessed);
    const QString text = warnings.joined();
    EXPECT_TRUE(text.contains(QStringLiteral("HTTP request transfer failed url=[http://far.invalid:18080/1.0/check/getToken] "
                                             "status=[0] error=[1] through proxy [http://127.0.0.1:%1]: the proxy refused "
                                             "the connection").arg(port)))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("hidden")));
}
