// The handler threads: every job handed over runs exactly once, from any
// number of handing threads at once, a stop runs what is queued before the
// threads end, and nothing is taken after it.

#include "http/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using zb::http::WorkerPool;

TEST(WorkerPoolTest, EveryJobFromManyThreadsRunsOnce)
{
    constexpr int kSubmitters = 8;
    constexpr int kJobsEach = 5000;
    std::vector<std::atomic<int>> ran(kSubmitters * kJobsEach);
    {
        WorkerPool pool(4);
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int j = 0; j < kJobsEach; ++j)
                    ASSERT_TRUE(pool.submit([&ran, i = s * kJobsEach + j] { ran[i].fetch_add(1); }));
            });
        }
        for (auto& t : submitters)
            t.join();
    } // the destructor stops the pool
    for (size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i].load(), 1) << "job " << i;
}

TEST(WorkerPoolTest, StopRunsWhatIsQueuedAndTakesNothingAfter)
{
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    WorkerPool pool(2);
    // Both threads busy, so the rest wait in the queue when the stop comes.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done.fetch_add(1);
        }));
    }
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(pool.submit([&] { done.fetch_add(1); }));
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.store(true);
    stopper.join();
    EXPECT_EQ(done.load(), 102);
    EXPECT_FALSE(pool.submit([&] { done.fetch_add(1); }));
    pool.stop(); // a second stop is harmless
    EXPECT_EQ(done.load(), 102);
}
