// The part thread: which bytes one part sends, the result codes, its log
// lines, the setters' refusal while running, a stop in mid-transfer, and a
// run that goes on with the following parts.

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "logcapture.h"
#include "scriptedserver.h"
#include "tempdir.h"
#include "upload/arkoupload.h"
#include "uploadtestutil.h"
#include "utils/threadutil.h"

namespace {

// Parts count from 0, so part n starts at n * kPart. A file of 5000000 bytes has two full parts
// and a third of 805696 bytes.
constexpr qint64 kPart = 2097152;

// The defaults match no result or code expected in these tests, so an unset field cannot pass for
// a real outcome.
struct Result {
    int result = -100;
    int code = -100;
};

// Members are destroyed in reverse order, so the thread goes before the log capture, the server
// and the folder it works with.
class ZoneUploadThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context object lives in the test's thread, so a result signalled from the running
        // part thread is queued and the lambda runs in the test's event loop. This lets `results`
        // do without a lock, but nothing arrives until a wait such as waitUntil spins that loop.
        QObject::connect(&thread, &ZoneUploadThread::signalZoneUploadResult, &thread,
                         [this](int result, int code) {
                             results.push_back({result, code});
                         });
    }

    QString partUrl(int part) const
    {
        return server.baseUrl() + QStringLiteral("/a.7z?partnumber=%1&uploadid=U1").arg(part);
    }

    // Runs one part to its end and waits for its result.
    bool runPart(const QString& file, int part)
    {
        // Both setters have to come before the start, because a running thread refuses them.
        if (!thread.setRequest(partUrl(part), QStringLiteral("tok-1")) ||
            !thread.setPart(file, part))
            return false;
        // Results of earlier runs stay in the vector, so the wait compares with the count before
        // the start instead of testing for a non-empty vector.
        const size_t before = results.size();
        restartThread(&thread);
        return waitUntil([&] { return results.size() > before; }, 15000);
    }

    // Starts a run at `part` with `token` that goes on by itself up to
    // `lastPart`, against the server at `base` (the URLs are made on the
    // part thread, from this copy).
    bool startRun(const QString& base, const QString& file, int part, const QString& token, int lastPart)
    {
        const auto url = [base](int n) { return base + QStringLiteral("/a.7z?partnumber=%1&uploadid=U1").arg(n); };
        if (!thread.setRequest(url(part), token) || !thread.setPart(file, part) ||
            !thread.setFollowingParts(lastPart, url))
            return false;
        restartThread(&thread);
        return true;
    }

    QStringList runLines() const { return logs.textsOf("ZoneUploadThread::run"); }

    TempDir dir;
    ScriptedServer server;
    LogCapture logs;
    ZoneUploadThread thread;
    std::vector<Result> results;
};

// Part 2 starts at 2 * 2097152 = 4194304, which leaves 5000000 - 4194304 = 805696 bytes. The body
// has to end there, with no padding up to the full part size.
TEST_F(ZoneUploadThreadTest, LastPartOfOddSizedArchiveSendsTheRemainingBytes)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 5000000));
    server.script({"PUT", "/a.7z", ""}, {answer(200, "{}")});

    ASSERT_TRUE(runPart(file, 2));

    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest put = server.requests().front();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/a.7z?partnumber=2&uploadid=U1");
    EXPECT_EQ(put.header("Authorization"), "tok-1");
    ASSERT_EQ(put.body.size(), 805696u);
    EXPECT_EQ(QByteArray::fromStdString(put.body), patternBytes(5000000).mid(2 * kPart));
    EXPECT_EQ(results.back().result, 0);
    EXPECT_EQ(results.back().code, 0);
}

// Part 1 covers bytes 2097152 to 4194303. More data follows in the file, so this shows that the
// read stops at the part's end as well as starting at its offset.
TEST_F(ZoneUploadThreadTest, FullPartIsExactlyTwoMebibytesAtItsOffset)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 5000000));
    server.script({"PUT", "/a.7z", ""}, {answer(200, "{}")});

    ASSERT_TRUE(runPart(file, 1));

    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(QByteArray::fromStdString(server.requests().front().body),
              patternBytes(5000000).mid(kPart, kPart));
}

// A 200 gives result 0 with code 0; the other statuses here give result 3 and pass the status on
// as the code. The log says successed=[1] even for a 500, since that field tells whether an answer
// came back, not whether the part was stored.
TEST_F(ZoneUploadThreadTest, StatusGivesResultAndCodeAndBothLogLines)
{
    struct Case {
        int status;
        int result;
        int code;
    };
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 1000));
    const std::vector<Case> cases = {{200, 0, 0}, {403, 3, 403}, {500, 3, 500}, {404, 3, 404}};
    std::vector<ScriptedAnswer> answers;
    for (const Case& c : cases)
        answers.push_back(answer(c.status, "{}"));
    // One script serves the whole loop: the answers are used up in order, one for each runPart
    // below.
    server.script({"PUT", "/a.7z", ""}, answers);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        logs.clear();
        ASSERT_TRUE(runPart(file, 0));
        EXPECT_EQ(results.back().result, c.result);
        EXPECT_EQ(results.back().code, c.code);
        const QStringList lines = runLines();
        ASSERT_EQ(lines.size(), 2);
        const QRegularExpression duration(
            QStringLiteral("^ZoneUploadThread upload file httpDuration=\\[\\d+\\], "
                           "http status=\\[%1\\], successed=\\[1\\]$")
                .arg(c.status));
        EXPECT_TRUE(duration.match(lines[0]).hasMatch()) << lines[0].toStdString();
        EXPECT_EQ(lines[1], QStringLiteral("ZoneUploadThread upload file result=[%1]").arg(c.result));
    }
    for (const CapturedLog& record : logs.records()) {
        EXPECT_EQ(record.source, "upload/arkoupload");
        EXPECT_EQ(record.level, 1);
        EXPECT_EQ(record.module, "ZentuCollect");
    }
}

// Part 1 starts at 2097152. With a 100 byte file that offset lies past the end, which gives 1;
// with a file of exactly 2097152 bytes it is the end itself, so there is nothing to read and the
// result is 2, as for a missing or empty file. The code stays 0 because no HTTP answer exists.
TEST_F(ZoneUploadThreadTest, NothingToSendGivesResultWithoutRequestOrDurationLine)
{
    struct Case {
        const char* name;
        qint64 size; // -1: no file
        int part;
        int result;
    };
    const std::vector<Case> cases = {
        {"offset beyond the end", 100, 1, 1},
        {"offset at the end", kPart, 1, 2},
        {"missing file", -1, 0, 2},
        {"empty file", 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name comes from the expected result and the part, so the last two cases share
        // f200.7z (2 * 100 + 0). The remove makes sure that no file is there before the case
        // decides whether to write one.
        const QString file = dir.file(QStringLiteral("f%1.7z").arg(c.result * 100 + c.part));
        QFile::remove(file);
        if (c.size >= 0) {
            ASSERT_TRUE(writePatternFile(file, c.size));
        }
        logs.clear();
        ASSERT_TRUE(runPart(file, c.part));
        EXPECT_EQ(results.back().result, c.result);
        EXPECT_EQ(results.back().code, 0);
        EXPECT_EQ(runLines(),
                  QStringList{QStringLiteral("ZoneUploadThread upload file result=[%1]").arg(c.result)});
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// A dropped connection differs from a refusal: the result is -1 instead of 3, and the code is 0
// because there is no status to pass on. The duration line is still written, since a request was
// tried.
TEST_F(ZoneUploadThreadTest, FailedSendGivesMinusOneAndReportsSendFailure)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 1000));
    server.script({"PUT", "/a.7z", ""}, {droppedConnection()});

    ASSERT_TRUE(runPart(file, 0));

    EXPECT_EQ(results.back().result, -1);
    EXPECT_EQ(results.back().code, 0);
    const QStringList lines = runLines();
    ASSERT_EQ(lines.size(), 2);
    // The status may be any number here, as no complete answer defines it; what counts is
    // successed=[0].
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    "^ZoneUploadThread upload file httpDuration=\\[\\d+\\], http status=\\[\\d+\\], "
                    "successed=\\[0\\]$"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("ZoneUploadThread upload file result=[-1]"));
}

TEST_F(ZoneUploadThreadTest, SettersRefuseWhileRunningAndStopEndsTheTransferWithoutResult)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 1000));
    // The long delay keeps the transfer open, so the setters and the stop below meet a thread that
    // is waiting for its answer.
    server.script({"PUT", "/a.7z", ""}, {answer(200, "{}", 20000)});

    ASSERT_TRUE(thread.setRequest(partUrl(0), QStringLiteral("tok-1")));
    ASSERT_TRUE(thread.setPart(file, 0));
    restartThread(&thread);
    // Without this wait the stop could come before the request went out, and the test would say
    // nothing about a transfer in progress.
    ASSERT_TRUE(server.waitForRequests(1));

    EXPECT_FALSE(thread.setRequest(partUrl(5), QStringLiteral("other")));
    EXPECT_FALSE(thread.setPart(dir.file("other.7z"), 5));

    QElapsedTimer timer;
    timer.start();
    stopThread(&thread);
    // The limit is far below the 20000 of the scripted delay, so it holds only if the stop breaks
    // off the transfer instead of waiting for the answer.
    EXPECT_LT(timer.elapsed(), 1800);
    EXPECT_FALSE(thread.isRunning());

    // The condition is never true, so this just spins the event loop for 100 ms. A result queued
    // by the stopped run would be delivered here and fail the next check.
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(logs.containsSubstring(QStringLiteral("result=")));
    // The refused setters changed nothing: the one request is the first part's.
    EXPECT_EQ(server.requestCount(), 1u);
}

// A late result must not be taken for the outcome of the part that was set after it. Setting the
// part is enough to drop it; no new run has to start.
TEST_F(ZoneUploadThreadTest, ResultOfAnEarlierRunIsDroppedOnceANewPartIsSet)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 1000));
    server.script({"PUT", "/a.7z", ""}, {answer(200, "{}")});

    // The run ends while the owner is busy: its result waits in the queue.
    ASSERT_TRUE(thread.setRequest(partUrl(0), QStringLiteral("tok-1")));
    ASSERT_TRUE(thread.setPart(file, 0));
    restartThread(&thread);
    // QThread::wait blocks without running the event loop, so the finished run's result is still
    // undelivered when the next part is set.
    ASSERT_TRUE(thread.wait(10000));

    ASSERT_TRUE(thread.setPart(file, 1));
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(results.empty());
}

// Here the result is dropped by the explicit call, without setting anything new. The second half
// shows that the discard covers just what was pending: a later run on the same object reports as
// usual.
TEST_F(ZoneUploadThreadTest, PendingResultIsDroppedWhenDiscarded)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 1000));
    server.script({"PUT", "/a.7z", ""}, {answer(200, "{}")});

    ASSERT_TRUE(thread.setRequest(partUrl(0), QStringLiteral("tok-1")));
    ASSERT_TRUE(thread.setPart(file, 0));
    restartThread(&thread);
    ASSERT_TRUE(thread.wait(10000));
    thread.discardPendingResults();
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(results.empty());

    // Without a discard the same kind of result arrives.
    ASSERT_TRUE(runPart(file, 0));
    EXPECT_EQ(results.back().result, 0);
}

// A run given following parts goes on only after a part answered 200; the
// first other outcome ends it, with that outcome as its last result.
TEST_F(ZoneUploadThreadTest, RunGoesOnWithTheNextPartOnlyAfterAStoredPart)
{
    struct Case {
        const char* name;
        std::vector<ScriptedAnswer> answers;
        std::vector<std::pair<int, int>> results; // result, code
    };
    const std::vector<Case> cases = {
        {"every part stored", {answer(200, "{}"), answer(200, "{}"), answer(200, "{}")},
         {{0, 0}, {0, 0}, {0, 0}}},
        {"second part refused", {answer(200, "{}"), answer(403, "{}")}, {{0, 0}, {3, 403}}},
        {"second part failed", {answer(200, "{}"), answer(500, "{}")}, {{0, 0}, {3, 500}}},
        {"first part's connection dropped", {droppedConnection()}, {{-1, 0}}},
    };
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 5000000)); // parts 0, 1, 2
    const QByteArray bytes = patternBytes(5000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, so its request count starts at 0 and answers left over
        // from the case before cannot be served to this one.
        ScriptedServer caseServer;
        caseServer.script({"PUT", "/a.7z", ""}, c.answers);
        results.clear();
        logs.clear();
        ASSERT_TRUE(startRun(caseServer.baseUrl(), file, 0, QStringLiteral("tok-1"), 2));
        ASSERT_TRUE(thread.wait(15000));
        // The end of the thread does not mean that its results have arrived, as they are still
        // queued. The wait accepts too many results so that the exact comparison below reports
        // them, and the extra 50 ms gives a surplus one time to show up.
        ASSERT_TRUE(waitUntil([&] { return results.size() >= c.results.size(); }, 5000));
        waitUntil([] { return false; }, 50);

        ASSERT_EQ(results.size(), c.results.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].result, c.results[i].first) << i;
            EXPECT_EQ(results[i].code, c.results[i].second) << i;
        }
        // One request per result, in order, each after the previous answer
        // (one connection, no request before the answer), bytes at their offset.
        const std::vector<RecordedRequest> puts = caseServer.requests();
        ASSERT_EQ(puts.size(), c.results.size());
        for (size_t i = 0; i < puts.size(); ++i) {
            EXPECT_EQ(puts[i].target, QStringLiteral("/a.7z?partnumber=%1&uploadid=U1").arg(i).toStdString());
            EXPECT_EQ(puts[i].header("Authorization"), "tok-1");
            // For the last part mid() returns fewer bytes than asked for: i = 2 gives the 805696
            // that are left.
            EXPECT_EQ(QByteArray::fromStdString(puts[i].body), bytes.mid(static_cast<qsizetype>(i) * kPart, kPart))
                << i;
        }
        EXPECT_EQ(runLines().filter(QStringLiteral("result=")).size(), static_cast<int>(c.results.size()));
    }
}

// A run ended by a refusal (an expired token) is followed by a run for the
// refused part with a new token, on a new thread: that part goes out again
// with the new token and its own bytes (not those read ahead for the next
// part), and the run goes on to the end.
TEST_F(ZoneUploadThreadTest, RefusedPartIsSentAgainByTheNextRun)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 5000000)); // parts 0, 1, 2
    const QByteArray bytes = patternBytes(5000000);
    // Both runs share this list: the first takes the 200 and the 403, the second the two that
    // remain. Part 1 therefore goes out twice, and the order of parts is 0, 1, 1, 2.
    server.script({"PUT", "/a.7z", ""},
                  {answer(200, "{}"), answer(403, "{}"), answer(200, "{}"), answer(200, "{}")});
    ASSERT_TRUE(startRun(server.baseUrl(), file, 0, QStringLiteral("tok-1"), 2));
    ASSERT_TRUE(thread.wait(15000));
    // The first run's results have to be delivered before the next startRun, because its setPart
    // drops whatever is still queued.
    ASSERT_TRUE(waitUntil([&] { return results.size() >= 2; }, 5000));

    ASSERT_TRUE(startRun(server.baseUrl(), file, 1, QStringLiteral("tok-2"), 2));
    ASSERT_TRUE(thread.wait(15000));
    // `results` is not cleared between the runs, so 4 means two from each.
    ASSERT_TRUE(waitUntil([&] { return results.size() >= 4; }, 5000));

    const std::vector<std::pair<int, int>> expected = {{0, 0}, {3, 403}, {0, 0}, {0, 0}};
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].result, expected[i].first) << i;
        EXPECT_EQ(results[i].code, expected[i].second) << i;
    }
    struct Sent {
        int part;
        const char* token;
    };
    const std::vector<Sent> sent = {{0, "tok-1"}, {1, "tok-1"}, {1, "tok-2"}, {2, "tok-2"}};
    const std::vector<RecordedRequest> puts = server.requests();
    ASSERT_EQ(puts.size(), sent.size());
    for (size_t i = 0; i < puts.size(); ++i) {
        EXPECT_EQ(puts[i].target,
                  QStringLiteral("/a.7z?partnumber=%1&uploadid=U1").arg(sent[i].part).toStdString())
            << i;
        EXPECT_EQ(puts[i].header("Authorization"), sent[i].token) << i;
        EXPECT_EQ(QByteArray::fromStdString(puts[i].body),
                  bytes.mid(static_cast<qsizetype>(sent[i].part) * kPart, kPart))
            << i;
    }
}

// The first answer comes at once and the second is held back, so the stop hits part 1 after part 0
// has been stored.
TEST_F(ZoneUploadThreadTest, StopDuringAFollowingPartEndsTheRunWithoutItsResult)
{
    const QString file = dir.file("a.7z");
    ASSERT_TRUE(writePatternFile(file, 5000000));
    server.script({"PUT", "/a.7z", ""}, {answer(200, "{}"), answer(200, "{}", 20000)});
    ASSERT_TRUE(startRun(server.baseUrl(), file, 0, QStringLiteral("tok-1"), 2));
    // The second request shows that the run has moved on to part 1 by itself. A run that goes on
    // alone still counts as running, so setFollowingParts is refused like the other setters.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_FALSE(thread.setFollowingParts(5, [this](int n) { return partUrl(n); }));

    stopThread(&thread);
    EXPECT_FALSE(thread.isRunning());
    waitUntil([] { return false; }, 100);
    // Part 0's result, nothing for the stopped part 1, and no part 2.
    ASSERT_EQ(results.size(), 1u);
    // The stop takes away only the part in flight; the finished part keeps its result, so the
    // owner still learns that it was stored.
    EXPECT_EQ(results[0].result, 0);
    EXPECT_EQ(server.requestCount(), 2u);
}

} // namespace
