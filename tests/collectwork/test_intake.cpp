// Task intake: the one timed request after the start, push messages on the
// service channel, and host events that arrive on host threads.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "hx/hxlog.h"
#include "hostservices.h"
#include "platform/platform.h"
#include "utils/collectclock.h"
#include "workfixture.h"

namespace {

class IntakeTest : public WorkFixture {
protected:
    size_t taskInfoRequests() const { return requestsTo("/1.0/check/isReportNew").size(); }

    // Spins the event loop for `ms` real milliseconds.
    static void spin(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
    }

    FakeServiceConnection* startWithOpenChannel()
    {
        work->start(host.root());
        EXPECT_EQ(host.connectionCount(), 1);
        FakeServiceConnection* connection = host.connection(0);
        connection->raiseConnected();
        EXPECT_TRUE(waitUntil([&] { return work->channelCookie() != 0; }, 5000));
        return connection;
    }
};

} // namespace

TEST_F(IntakeTest, OneTimedRequestWithoutPushes)
{
    CollectClock::setScaleForTests(1000); // the 60 s poll comes after 60 ms
    QElapsedTimer clock;
    clock.start();
    work->start(host.root());
    EXPECT_TRUE(work->isQueryTimerActive());

    spin(30);
    EXPECT_EQ(taskInfoRequests(), 0u) << "nothing before the interval";
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_GE(clock.elapsed(), 55);
    EXPECT_FALSE(work->isQueryTimerActive());

    spin(400); // a few more "minutes"
    EXPECT_EQ(taskInfoRequests(), 1u);
    const auto requests = requestsTo("/1.0/check/isReportNew");
    EXPECT_EQ(requests[0].query, "data=%7B%22uid%22%3A%2212345%22%7D");
}

TEST_F(IntakeTest, LostListingsAreAskedForAgainWithABackOff)
{
    // Half an hour of the component's clock is 1.8 ms; nothing fires before
    // the event loop runs at the end.
    CollectClock::setScaleForTests(1000 * 1000);
    CollectConfig& config = ZentuCollectWorkTestAccess::collectConfig(*work);
    const auto kRelistFunctions = {"ZentuCollectWork::_relistLater"};

    config.slotUploadInfo(false);
    EXPECT_TRUE(work->isRelistPending());
    EXPECT_EQ(work->relistDelayMs(), 60 * 1000);
    // A second loss while one look is pending changes nothing.
    config.slotUploadInfo(false);
    EXPECT_EQ(work->relistDelayMs(), 60 * 1000);
    EXPECT_EQ(linesOf(kRelistFunctions),
              QStringList{"query the task list again in [60] s: the task list was not received"});

    // Each further loss doubles the wait, up to half an hour.
    const int expected[] = {120, 240, 480, 960, 1800, 1800};
    for (int seconds : expected) {
        work->slotQueryTask(); // a push asks at once and ends the pending look
        EXPECT_FALSE(work->isRelistPending());
        config.slotUploadInfo(false);
        EXPECT_EQ(work->relistDelayMs(), seconds * 1000);
    }
    EXPECT_EQ(linesOf(kRelistFunctions).last(),
              QStringLiteral("query the task list again in [1800] s: the task list was not received"));

    // The pending look fires on the component's clock (one request more than
    // the six pushes sent); an accepted list without tasks settles the
    // back-off.
    ASSERT_TRUE(server.waitForRequests(7, 5000));
    ASSERT_TRUE(waitUntil([&] { return work->relistDelayMs() == 0 && !work->isRelistPending(); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(requestsTo("/1.0/check/isReportNew").size(), 7u);
}

TEST_F(IntakeTest, SecondStartDoesNothing)
{
    CollectClock::setScaleForTests(1000);
    work->start(host.root());
    work->start(host.root());
    EXPECT_EQ(host.connectionCount(), 1);
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    spin(300);
    EXPECT_EQ(taskInfoRequests(), 1u);
}

TEST_F(IntakeTest, ConnectsToTheServiceChannelAndLeavesItWhenGone)
{
    FakeServiceConnection* connection = startWithOpenChannel();
    EXPECT_EQ(connection->subscribedAppIds(), QList<std::uint32_t>{10558});
    EXPECT_EQ(connection->isConnectedCalls(), 1);
    EXPECT_EQ(connection->openFlags(), QList<int>{1});
    EXPECT_EQ(work->channelCookie(), connection->openedCookies().value(0));

    work.reset();
    EXPECT_EQ(connection->closedCookies(), connection->openedCookies());
    EXPECT_EQ(host.liveReferences(), 0);
    EXPECT_EQ(host.referenceErrors(), 0);
}

namespace {

// A service root whose service connection is connected before anyone asks;
// every other lookup goes to the fake host.
class ConnectedRoot : public hx::IHxServiceRoot {
public:
    ConnectedRoot(hx::IHxServiceRoot* inner, FakeServiceConnection* connection)
        : m_inner(inner), m_connection(connection)
    {
    }
    unsigned long AddRef() override { return 1; }
    unsigned long Release() override { return 1; }
    bool QueryInterface(const char*, void** out) override
    {
        *out = nullptr;
        return false;
    }
    long CreateComponent(const char* name, void* reserved, hx::IHxUnknown** out) override
    {
        if (std::string(name) != hx::kServiceConnection)
            return m_inner->CreateComponent(name, reserved, out);
        m_connection->AddRef();
        *out = m_connection;
        return 0;
    }
    hx::IHxUnknown* GetService(const char* name) override { return m_inner->GetService(name); }

private:
    hx::IHxServiceRoot* m_inner;
    FakeServiceConnection* m_connection;
};

} // namespace

TEST_F(IntakeTest, ConnectionAlreadyUpOpensTheChannelAtOnce)
{
    FakeServiceConnection connection;
    connection.setConnected(true);
    ConnectedRoot root(host.root(), &connection);
    work->start(&root);

    EXPECT_EQ(connection.subscribedAppIds(), QList<std::uint32_t>{10558});
    EXPECT_EQ(connection.openFlags(), QList<int>{1});
    ASSERT_EQ(connection.openedCookies().size(), 1);
    EXPECT_EQ(work->channelCookie(), connection.openedCookies()[0]);
    EXPECT_TRUE(linesOf({"ZentuCollectWork::initCom"}).isEmpty());

    connection.raiseData(work->channelCookie(), "now");
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_FALSE(work->isQueryTimerActive());

    work.reset();
    EXPECT_EQ(connection.closedCookies(), connection.openedCookies());
    EXPECT_EQ(connection.references(), 0);
    HostServices::setRoot(host.root()); // the wrapper goes with this test
    work = std::make_unique<ZentuCollectWork>();
}

TEST_F(IntakeTest, MissingServiceConnectionIsLogged)
{
    host.setComponentCreationFails(true);
    work->start(host.root());
    EXPECT_EQ(linesOf({"ZentuCollectWork::initCom"}), QStringList{"create IZentuServiceConnectionExPtr fail!"});
    EXPECT_TRUE(work->isQueryTimerActive());
}

TEST_F(IntakeTest, PushSendsAtOnceAndCancelsTheTimer)
{
    FakeServiceConnection* connection = startWithOpenChannel();
    ASSERT_TRUE(work->isQueryTimerActive());
    connection->raiseData(work->channelCookie(), "task pending");
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_FALSE(work->isQueryTimerActive());
    EXPECT_EQ(linesOf({"ZentuCollectWork::onCollectServiceDataArrived"}),
              QStringList{"onCollectServiceDataArrived, data=[task pending]"});

    // Every further push asks again.
    connection->raiseData(work->channelCookie(), "again");
    ASSERT_TRUE(server.waitForRequests(2, 5000));
}

TEST_F(IntakeTest, PushOnAnotherCookieSendsNothing)
{
    FakeServiceConnection* connection = startWithOpenChannel();
    connection->raiseData(work->channelCookie() + 7, "not ours");
    spin(200);
    EXPECT_EQ(taskInfoRequests(), 0u);
    EXPECT_TRUE(work->isQueryTimerActive());
    EXPECT_TRUE(linesOf({"ZentuCollectWork::onCollectServiceDataArrived"}).isEmpty());
}

TEST_F(IntakeTest, HostThreadEventsAreHandledOnTheMainThread)
{
    FakeServiceConnection* connection = startWithOpenChannel();
    std::mutex mutex;
    std::vector<Qt::HANDLE> threads;
    // Note the thread of every record the orchestrator writes.
    HxLogHandler previous = HxInstallLogHandler([&](const HxLogMessage& m) {
        if (m.function == "ZentuCollectWork::onCollectServiceDataArrived") {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(QThread::currentThreadId());
        }
    });

    connection->raiseData(work->channelCookie(), "x"); // raised and joined on a host thread
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(threads.empty()) << "nothing may run on the host thread";
    }
    EXPECT_TRUE(work->isQueryTimerActive());
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    HxInstallLogHandler(previous);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], QThread::currentThreadId());
}

namespace {
std::atomic<int> g_threadWarnings{0};
void countThreadWarnings(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QLatin1String("thread"), Qt::CaseInsensitive))
        ++g_threadWarnings;
}
} // namespace

TEST_F(IntakeTest, DataEventsRacingTheDestructionNeverReachADeadObject)
{
    // Qt complains when an object of the main thread is used from another.
    const QtMessageHandler previous = qInstallMessageHandler(countThreadWarnings);
    for (int round = 0; round < 60; ++round) {
        work = std::make_unique<ZentuCollectWork>();
        work->start(host.root());
        FakeServiceConnection* connection = host.connection(host.connectionCount() - 1);
        connection->raiseConnected(false);
        QCoreApplication::processEvents();
        const std::uint32_t cookie = work->channelCookie();

        std::atomic<bool> go{false};
        std::atomic<bool> stop{false};
        std::thread raiser([&] {
            while (!go.load()) {
            }
            while (!stop.load()) {
                connection->raiseData(cookie, "push", false);
                connection->raiseConnected(false);
            }
        });
        go = true;
        QThread::usleep(static_cast<unsigned long>(50 * (round % 5)));
        work.reset();
        stop = true;
        raiser.join();
        // Whatever was queued for the deleted object must be dropped.
        QCoreApplication::processEvents();
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_threadWarnings.load(), 0);
    work = std::make_unique<ZentuCollectWork>();
}

TEST_F(IntakeTest, RequestCarriesTheFullUserId)
{
    host.setUserId(4294967301ull); // 2^32 + 5
    FakeServiceConnection* connection = startWithOpenChannel();
    connection->raiseData(work->channelCookie(), "x");
    ASSERT_TRUE(server.waitForRequests(1, 5000));
    EXPECT_EQ(requestsTo("/1.0/check/isReportNew")[0].query, "data=%7B%22uid%22%3A%224294967301%22%7D");
}

namespace {

// A task-info answer that lists `tasks` (taskId, logId), each naming `file`.
ScriptedAnswer listing(const std::vector<std::pair<std::string, std::string>>& tasks, const QString& file)
{
    QJsonArray files{QJsonObject{{"type", "absolute"}, {"file", QJsonObject{{file, ""}}}}};
    QJsonArray taskInfo;
    for (const auto& [taskId, logId] : tasks) {
        taskInfo.append(QJsonObject{{"taskId", QString::fromStdString(taskId)},
                                    {"logId", QString::fromStdString(logId)},
                                    {"file", QString::fromUtf8(QJsonDocument(files).toJson(QJsonDocument::Compact))},
                                    {"size", 0}});
    }
    const QJsonObject data{{"code", 1}, {"isReport", 1}, {"taskInfo", taskInfo}};
    ScriptedAnswer answer;
    answer.body = QJsonDocument(QJsonObject{{"data", data}}).toJson(QJsonDocument::Compact).toStdString();
    return answer;
}

} // namespace

// Only a listing that got no answer is asked for again; a refusal is the
// server's answer (no tasks), on whatever HTTP status it comes.
TEST_F(IntakeTest, RefusedListingIsNotAskedForAgain)
{
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        bool relisted;
    } cases[] = {
        {"code 0", json(R"({"data":{"code":0,"message":"no"}})"), false},
        {"code 2", json(R"({"data":{"code":2}})"), false},
        {"refusal behind an error status", json(R"({"data":{"code":0}})", 500), false},
        {"error page without the envelope", json("<html>down</html>", 500), true},
        {"body without the envelope", json("not json"), true},
    };
    // A back-off of 60 s is 1 ms here: a second look would follow at once.
    CollectClock::setScaleForTests(60 * 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work = std::make_unique<ZentuCollectWork>();
        ScriptedServer other;
        qputenv("ZENTU_COLLECT_LOG_API", other.baseUrl().toUtf8());
        other.script({"GET", "/1.0/check/isReportNew", ""},
                     {c.answer, json(R"({"data":{"code":1,"isReport":0,"taskInfo":[]}})")});
        log.clear();
        work->slotQueryTask();
        ASSERT_TRUE(waitUntil([&] { return !linesOf({"CollectConfig::slotUploadInfo"}).isEmpty(); }, 5000));
        EXPECT_EQ(work->isRelistPending(), c.relisted);
        if (c.relisted) {
            ASSERT_TRUE(other.waitForRequests(2, 5000));
        } else {
            QCoreApplication::processEvents();
            EXPECT_EQ(other.requestCount(), 1u);
            EXPECT_TRUE(linesOf({"ZentuCollectWork::_relistLater"}).isEmpty());
        }
        work.reset();
    }
    qputenv("ZENTU_COLLECT_LOG_API", server.baseUrl().toUtf8());
    work = std::make_unique<ZentuCollectWork>();
}

// t1 runs; a push asks for the list (its answer, {t1}, is held back), then
// t3 is added and a second push asks again ({t1, t3}, answered at once). The
// older answer arriving last must not drop t3; only the answer to the newest
// request may drop a queued task it no longer lists.
TEST_F(IntakeTest, OlderAnswerArrivingLateDropsNothing)
{
    const QString file = makeFile(QStringLiteral("b.log"));
    runStalledUploadTask(QStringLiteral("t1"), QStringLiteral("7"));
    ASSERT_EQ(work->currentTask().taskId, QStringLiteral("t1"));
    ScriptedAnswer held = listing({{"t1", "7"}}, file);
    held.held = true;
    server.scriptFirst({"GET", "/1.0/check/isReportNew", ""},
                       {held, listing({{"t1", "7"}, {"t3", "9"}}, file), listing({{"t1", "7"}}, file)});
    const auto queued = [&] {
        QStringList ids;
        for (const CollectTask& t : work->taskQueue())
            ids << t.taskId;
        return ids;
    };
    const auto answersHandled = [&] { return linesOf({"CollectConfig::slotUploadInfo"}).size(); };

    work->slotQueryTask();
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }, 5000));
    work->slotQueryTask();
    ASSERT_TRUE(waitUntil([&] { return queued() == QStringList{"t3"}; }, 5000));
    const int before = answersHandled();
    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return answersHandled() > before; }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(queued(), QStringList{"t3"});
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t1"));
    EXPECT_TRUE(linesOf({"ZentuCollectWork::_dropUnlistedTasks"}).isEmpty());

    // The answer to a newer request that no longer lists t3 (an operator
    // cancelled it) drops it.
    work->slotQueryTask();
    ASSERT_TRUE(waitUntil([&] { return queued().isEmpty(); }, 5000));
    EXPECT_EQ(linesOf({"ZentuCollectWork::_dropUnlistedTasks"}),
              QStringList{"Info:drop task, taskId=t3,logId=9, no longer listed"});
    EXPECT_EQ(requestsTo("/1.0/check/isReportNew").size(), 3u);
}

// The head t1 was refused (another holder ran it). With the newest request
// still under way, an older answer that no longer lists t1 neither drops nor
// starts it, although its lock is free by now: t1 may have been reported
// meanwhile. The newest answer drops it and starts the task behind.
TEST_F(IntakeTest, OlderAnswerDoesNotStartAHeadItNoLongerLists)
{
    const QString file = makeFile(QStringLiteral("b.log"));
    const int other = platform::acquireNamedLock(ZentuCollectWork::uploadLockName(QStringLiteral("t1")).toStdString());
    ASSERT_GE(other, 0);
    work->slotCollectTask({task("t1", "1", {file})});
    ASSERT_FALSE(work->isTaskRunning());
    platform::releaseNamedLock(other);

    ScriptedAnswer newest = listing({{"t2", "2"}}, file);
    newest.held = true;
    server.scriptFirst({"GET", "/1.0/check/isReportNew", ""}, {listing({{"t2", "2"}}, file), newest});
    // The first request reaches the server before the second is sent, and
    // its answer is not handled before that: the event loop does not run.
    work->slotQueryTask();
    for (int i = 0; i < 5000 && server.requestCount() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server.requestCount(), 1u);
    work->slotQueryTask();
    ASSERT_TRUE(waitUntil([&] { return work->taskQueue().size() == 2; }, 5000));
    EXPECT_FALSE(work->isTaskRunning());
    EXPECT_EQ(work->taskQueue().first().taskId, QStringLiteral("t1"));

    server.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return work->isTaskRunning(); }, 5000));
    EXPECT_EQ(work->currentTask().taskId, QStringLiteral("t2"));
    EXPECT_TRUE(work->taskQueue().isEmpty());
    EXPECT_EQ(linesOf({"ZentuCollectWork::_dropUnlistedTasks"}),
              QStringList{"Info:drop task, taskId=t1,logId=1, no longer listed"});
}
