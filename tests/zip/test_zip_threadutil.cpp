#include "utils/threadutil.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

// A job that notes whether it was asked to stop when it began, and then
// either honours the request or keeps going for `ignoreMs`.
class Job : public QThread {
public:
    std::atomic<bool> flagAtStart{true};
    std::atomic<bool> started{false};
    std::atomic<int> ignoreMs{0};
    std::atomic<Priority> priorityAtStart{InheritPriority};

protected:
    void run() override
    {
        flagAtStart = isInterruptionRequested();
        priorityAtStart = priority();
        started = true;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            if (isInterruptionRequested() && timer.elapsed() >= ignoreMs)
                return;
            QThread::msleep(2);
        }
    }
};

void waitStarted(Job& job)
{
    QElapsedTimer timer;
    timer.start();
    while (!job.started && timer.elapsed() < 5000)
        QThread::msleep(1);
}

TEST(ZipThreadUtil, RestartClearsTheStopRequestAndRunsAtLowestPriority)
{
    Job job;
    restartThread(&job);
    waitStarted(job);
    EXPECT_FALSE(job.flagAtStart);
    EXPECT_EQ(job.priorityAtStart, QThread::LowestPriority);

    job.started = false;
    restartThread(&job); // stops the running job, starts a new one
    waitStarted(job);
    EXPECT_FALSE(job.flagAtStart);
    stopThread(&job);
    EXPECT_FALSE(job.isRunning());

    // A plain start after a job that ended on a stop request: Qt itself
    // clears the flag.
    job.started = false;
    job.start();
    waitStarted(job);
    job.requestInterruption();
    ASSERT_TRUE(job.wait(5000));
    job.started = false;
    job.start();
    waitStarted(job);
    EXPECT_FALSE(job.flagAtStart);
    EXPECT_FALSE(job.isInterruptionRequested());
    stopThread(&job);
}

TEST(ZipThreadUtil, StopWaitsUntilTheJobHasEnded)
{
    Job job;
    job.ignoreMs = 1500;
    restartThread(&job);
    waitStarted(job);
    QElapsedTimer timer;
    timer.start();
    stopThread(&job);
    EXPECT_GE(timer.elapsed(), 1400);
    EXPECT_TRUE(job.isFinished());
}

// A thread that runs an event loop and says when it is in it.
class LoopThread : public QThread {
public:
    std::atomic<bool> looping{false};

protected:
    void run() override
    {
        looping.store(true, std::memory_order_release);
        exec();
    }
};

TEST(ZipThreadUtil, StopEndsAnEventLoopAndIgnoresIdleThreads)
{
    LoopThread loop;
    stopThread(&loop);
    stopThread(nullptr);
    loop.start();
    QElapsedTimer timer;
    timer.start();
    while (!loop.looping.load(std::memory_order_acquire) && timer.elapsed() < 5000)
        QThread::msleep(1);
    timer.start();
    stopThread(&loop);
    EXPECT_LT(timer.elapsed(), 1000); // within the polite wait of stopThread
    EXPECT_TRUE(loop.isFinished());
}

} // namespace
