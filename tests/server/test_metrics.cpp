// The request figures count in per-thread shards; a scrape must show their
// sums, whichever threads counted.

#include "base/metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using zb::Metrics;

namespace {

// Compares whole lines, not substrings, so an expected count of 24000 is not satisfied by a line
// that ends in 240000.
bool hasLine(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l == line)
            return true;
    }
    return false;
}

} // namespace

TEST(MetricsTest, RequestsCountedOnManyThreadsAddUp)
{
    constexpr int kThreads = 24; // more than the shards, so some share one
    constexpr int kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                // Both durations are exact in binary, so their sum comes out the same in whatever
                // order the threads add them. 0.5 also sits right on a bucket bound.
                Metrics::instance().observeRequest("api", "/shards", 200, 0.5);
                Metrics::instance().observeRequest("api", "/shards", 404, 2.0);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Read only after every join, when no thread is still counting.
    const std::string text = Metrics::instance().text({});
    const std::string n = std::to_string(kThreads * kEach);
    const std::string both = std::to_string(2 * kThreads * kEach);
    const std::string series = "zentu_backend_request_duration_seconds";
    const std::string labels = "listener=\"api\",route=\"/shards\"";
    // With 24 threads of 1000 rounds, n is 24000 and both is 48000. Buckets are cumulative and
    // include their bound: 0.5 counts from le="0.5" on, 2.0 first in le="2.5". The sum is 24000 *
    // 2.5 = 60000, worked out in integers as 120000 / 2.
    for (const std::string& line : {
             "zentu_backend_requests_total{" + labels + ",status=\"200\"} " + n,
             "zentu_backend_requests_total{" + labels + ",status=\"404\"} " + n,
             series + "_bucket{" + labels + ",le=\"0.25\"} 0",
             series + "_bucket{" + labels + ",le=\"0.5\"} " + n,
             series + "_bucket{" + labels + ",le=\"1\"} " + n,
             series + "_bucket{" + labels + ",le=\"2.5\"} " + both,
             series + "_bucket{" + labels + ",le=\"+Inf\"} " + both,
             series + "_count{" + labels + "} " + both,
             series + "_sum{" + labels + "} " + std::to_string(kThreads * kEach * 5 / 2),
         })
        EXPECT_TRUE(hasLine(text, line)) << line << "\nin:\n" << text;
}
