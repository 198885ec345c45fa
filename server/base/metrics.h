#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace zb {

// The process's figures for Prometheus: requests by listener, route and
// status with their latency, and counters any layer adds to. Counting is a
// relaxed atomic add (or, for requests, one short lock of the counting
// thread's own shard); the text is made only when scraped.
class Metrics {
public:
    enum class Counter {
        PushesDelivered,   // messages handed to waiting polls
        DatabaseErrors,    // statements that failed
        ObjectStoreErrors, // object store requests that failed
        PartBytesStored,   // bytes of parts stored
        ObjectsStored,     // uploads completed into objects
        Count
    };
    enum class Gauge {
        UploadsInFlight, // part PUTs and completes being handled
        Count
    };
    // What is read when scraped (waiting polls, ...): name, help, value.
    struct Reading {
        std::string name;
        std::string help;
        double value = 0;
    };

    static Metrics& instance();

    void add(Counter counter, int64_t amount = 1);
    void move(Gauge gauge, int64_t by);
    int64_t value(Counter counter) const;
    void observeRequest(const std::string& listener, const std::string& route, int status, double seconds);

    // The whole exposition, text format 0.0.4, with `readings` as gauges.
    std::string text(const std::vector<Reading>& readings) const;

    // The latency buckets' upper bounds, in seconds.
    static const std::vector<double>& buckets();

private:
    Metrics() = default;
    struct Series {
        std::vector<uint64_t> inBucket; // per upper bound, not cumulative
        uint64_t count = 0;
        double sum = 0;
    };

    using RequestCounts = std::map<std::tuple<std::string, std::string, int>, uint64_t>;
    using LatencySeries = std::map<std::pair<std::string, std::string>, Series>;
    // Every event loop and worker counts each request it answers: with one
    // lock for all of them, a thread preempted while holding it stopped
    // the others' loops. Each thread counts into one shard (chosen once),
    // and a scrape adds the shards up.
    struct Shard {
        mutable std::mutex lock;
        // (listener, route, status) -> requests; (listener, route) -> latency
        RequestCounts requests;
        LatencySeries latency;
    };
    static constexpr size_t kShards = 16;
    Shard& shardOfThisThread();

    std::array<std::atomic<int64_t>, static_cast<size_t>(Counter::Count)> m_counters{};
    std::array<std::atomic<int64_t>, static_cast<size_t>(Gauge::Count)> m_gauges{};
    std::array<Shard, kShards> m_shards;
    std::atomic<size_t> m_nextShard{0};
};

} // namespace zb
