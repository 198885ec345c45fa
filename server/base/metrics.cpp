#include "base/metrics.h"

#include <cstdio>

namespace zb {

namespace {

struct Described {
    const char* name;
    const char* help;
};

const Described kCounters[] = {
    {"zentu_backend_pushes_delivered_total", "Push messages handed to waiting polls."},
    {"zentu_backend_database_errors_total", "Database statements that failed."},
    {"zentu_backend_object_store_errors_total", "Object store requests that failed."},
    {"zentu_backend_part_bytes_stored_total", "Bytes of upload parts stored."},
    {"zentu_backend_objects_stored_total", "Uploads completed into stored objects."},
};

const Described kGauges[] = {
    {"zentu_backend_uploads_in_flight", "Part uploads and completes being handled now."},
};

static_assert(sizeof kCounters / sizeof kCounters[0] == static_cast<size_t>(Metrics::Counter::Count));
static_assert(sizeof kGauges / sizeof kGauges[0] == static_cast<size_t>(Metrics::Gauge::Count));

std::string number(double value, const char* format = "%.17g")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Label values as the text format wants them: \, " and newline escaped.
std::string labelValue(const std::string& value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void header(std::string& out, const std::string& name, const char* help, const char* type)
{
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

Metrics& Metrics::instance()
{
    static Metrics metrics;
    return metrics;
}

const std::vector<double>& Metrics::buckets()
{
    static const std::vector<double> bounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                               0.5,   1,     2.5,  5,     10,   30};
    return bounds;
}

void Metrics::add(Counter counter, int64_t amount)
{
    m_counters[static_cast<size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
}

void Metrics::move(Gauge gauge, int64_t by)
{
    m_gauges[static_cast<size_t>(gauge)].fetch_add(by, std::memory_order_relaxed);
}

int64_t Metrics::value(Counter counter) const
{
    return m_counters[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
}

Metrics::Shard& Metrics::shardOfThisThread()
{
    thread_local const size_t index = m_nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return m_shards[index];
}

void Metrics::observeRequest(const std::string& listener, const std::string& route, int status, double seconds)
{
    const auto& bounds = buckets();
    Shard& shard = shardOfThisThread();
    std::lock_guard<std::mutex> guard(shard.lock);
    ++shard.requests[{listener, route, status}];
    Series& series = shard.latency[{listener, route}];
    if (series.inBucket.empty())
        series.inBucket.assign(bounds.size(), 0);
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) {
            ++series.inBucket[i];
            break;
        }
    }
    ++series.count;
    series.sum += seconds;
}

std::string Metrics::text(const std::vector<Reading>& readings) const
{
    std::string out;
    for (size_t i = 0; i < static_cast<size_t>(Counter::Count); ++i) {
        header(out, kCounters[i].name, kCounters[i].help, "counter");
        out += std::string(kCounters[i].name) + " " + std::to_string(m_counters[i].load()) + "\n";
    }
    for (size_t i = 0; i < static_cast<size_t>(Gauge::Count); ++i) {
        header(out, kGauges[i].name, kGauges[i].help, "gauge");
        out += std::string(kGauges[i].name) + " " + std::to_string(m_gauges[i].load()) + "\n";
    }
    for (const Reading& r : readings) {
        header(out, r.name, r.help.c_str(), "gauge");
        out += r.name + " " + number(r.value) + "\n";
    }
    RequestCounts requests;
    LatencySeries latencies;
    const auto& bounds = buckets();
    for (const Shard& shard : m_shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        for (const auto& [key, count] : shard.requests)
            requests[key] += count;
        for (const auto& [key, series] : shard.latency) {
            Series& total = latencies[key];
            if (total.inBucket.empty())
                total.inBucket.assign(bounds.size(), 0);
            for (size_t i = 0; i < bounds.size(); ++i)
                total.inBucket[i] += series.inBucket[i];
            total.count += series.count;
            total.sum += series.sum;
        }
    }
    header(out, "zentu_backend_requests_total", "Requests answered, by listener, route and status.", "counter");
    for (const auto& [key, count] : requests) {
        out += "zentu_backend_requests_total{listener=\"" + labelValue(std::get<0>(key)) + "\",route=\"" +
               labelValue(std::get<1>(key)) + "\",status=\"" + std::to_string(std::get<2>(key)) + "\"} " +
               std::to_string(count) + "\n";
    }
    const std::string latency = "zentu_backend_request_duration_seconds";
    header(out, latency, "Time from a request's start to its answer, by listener and route.", "histogram");
    for (const auto& [key, series] : latencies) {
        const std::string labels = "listener=\"" + labelValue(key.first) + "\",route=\"" + labelValue(key.second) + "\"";
        uint64_t cumulative = 0;
        for (size_t i = 0; i < bounds.size(); ++i) {
            cumulative += series.inBucket[i];
            out += latency + "_bucket{" + labels + ",le=\"" + number(bounds[i], "%g") + "\"} " + std::to_string(cumulative) +
                   "\n";
        }
        out += latency + "_bucket{" + labels + ",le=\"+Inf\"} " + std::to_string(series.count) + "\n";
        out += latency + "_sum{" + labels + "} " + number(series.sum) + "\n";
        out += latency + "_count{" + labels + "} " + std::to_string(series.count) + "\n";
    }
    return out;
}

} // namespace zb
