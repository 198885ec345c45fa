/*
 * Ends connections that stay too long in one phase or send their body too slowly. A background
 * thread wakes at a fixed interval and walks the buckets of registered slots; for each slot it
 * works out a verdict from the phase, its start time and the byte count, and a non-empty verdict
 * shuts the socket down. The slot's sample history is read and written here with the bucket's lock
 * held, which also keeps remove() waiting until the slot is no longer in use. Notes are gathered
 * during the walk and handed out after the last bucket is unlocked.
 */
#include "http/deadlinesweeper.h"

#include "http/connectionslot.h"

#include <sys/socket.h>

#include <chrono>
#include <vector>

namespace zb::http {

namespace {

constexpr int kSweepIntervalMs = 500;

} // namespace

int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

DeadlineSweeper::DeadlineSweeper(Deadlines deadlines, Note note)
    : m_deadlines(deadlines)
    , m_note(std::move(note))
{
}

DeadlineSweeper::~DeadlineSweeper()
{
    stop();
}

DeadlineSweeper::Bucket& DeadlineSweeper::bucketOf(ConnectionSlot* slot)
{
    // Addresses of slots are multiples of their alignment, so where the hash is the address
    // itself, as in libstdc++, the low bits carry nothing. With an alignment of 8, 4096 and 4104
    // become 512 and 513 and land in buckets 0 and 1.
    return m_buckets[std::hash<ConnectionSlot*>{}(slot) / alignof(ConnectionSlot) % kBuckets];
}

void DeadlineSweeper::add(ConnectionSlot* slot)
{
    Bucket& bucket = bucketOf(slot);
    std::lock_guard<std::mutex> guard(bucket.lock);
    bucket.slots.insert(slot);
}

void DeadlineSweeper::remove(ConnectionSlot* slot)
{
    Bucket& bucket = bucketOf(slot);
    std::lock_guard<std::mutex> guard(bucket.lock);
    bucket.slots.erase(slot);
}

void DeadlineSweeper::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A second start() while the thread exists does nothing; after stop() has joined it, a new one
    // can be started.
    if (m_thread.joinable())
        return;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void DeadlineSweeper::stop()
{
    {
        // Set under the lock, so run() cannot test the flag, miss the notify and then sleep a full
        // interval. The join comes after the lock is released, because run() needs it to leave its
        // wait.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DeadlineSweeper::run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        m_wake.wait_for(lock, std::chrono::milliseconds(kSweepIntervalMs));
        if (m_stopping)
            break;
        // Sweeping without m_lock lets stop() set its flag at once; the loop condition sees it
        // after the sweep.
        lock.unlock();
        sweep(steadyMillis());
        lock.lock();
    }
}

std::string DeadlineSweeper::verdict(ConnectionSlot& slot, int64_t nowMs) const
{
    const ConnectionSlot::Phase phase = slot.phase.load();
    const int64_t since = slot.phaseSinceMs.load();
    if (phase == ConnectionSlot::Phase::Headers) {
        // Samples belong to one body; dropping them here keeps the next body on this connection
        // from being measured against the last one.
        slot.samples.clear();
        if (nowMs - since > static_cast<int64_t>(m_deadlines.headerSeconds) * 1000)
            return "the request's headers did not arrive within " + std::to_string(m_deadlines.headerSeconds) +
                   " s";
        return std::string();
    }
    if (phase != ConnectionSlot::Phase::Body) {
        slot.samples.clear();
        return std::string();
    }
    if (slot.chunked.load() && nowMs - since > static_cast<int64_t>(m_deadlines.chunkedBodySeconds) * 1000)
        return "a chunked body took longer than " + std::to_string(m_deadlines.chunkedBodySeconds) + " s";
    // The rate is measured from when this stretch of reading began: time
    // the server made the client wait (a worker, memory) does not count.
    if (slot.sampledPhase != since) {
        slot.samples.clear();
        slot.sampledPhase = since;
    }
    const uint64_t bytes = slot.bodyBytes.load();
    slot.samples.emplace_back(nowMs, bytes);
    const int64_t windowMs = static_cast<int64_t>(m_deadlines.bodyWindowSeconds) * 1000;
    // Keep the newest sample that is a whole window old, and none older.
    while (slot.samples.size() > 1 && nowMs - slot.samples[1].first >= windowMs)
        slot.samples.pop_front();
    const auto& [oldMs, oldBytes] = slot.samples.front();
    // With a 10 s window and samples every 500 ms from 0, the first judgement falls at 10000
    // against sample 0; at 10500 sample 500 is a full window old, so sample 0 has been dropped. A
    // window of 0 turns the rate check off.
    if (windowMs <= 0 || nowMs - oldMs < windowMs)
        return std::string();
    // Multiplied before dividing, so part seconds count: a minimum of 1000 bytes/s over 10500 ms
    // wants 10500 bytes.
    const uint64_t wanted = m_deadlines.minBodyBytesPerSecond * static_cast<uint64_t>(nowMs - oldMs) / 1000;
    if (bytes - oldBytes < wanted)
        return "the body came at " + std::to_string((bytes - oldBytes) * 1000 / static_cast<uint64_t>(nowMs - oldMs)) +
               " bytes/s over " + std::to_string((nowMs - oldMs) / 1000) + " s, below " +
               std::to_string(m_deadlines.minBodyBytesPerSecond);
    return std::string();
}

void DeadlineSweeper::sweep(int64_t nowMs)
{
    std::vector<std::string> notes;
    for (Bucket& bucket : m_buckets) {
        std::lock_guard<std::mutex> guard(bucket.lock);
        for (ConnectionSlot* slot : bucket.slots) {
            // A slot stays registered until its connection is closed, so without this it would be
            // shut down and counted again on the next sweep.
            if (slot->closing)
                continue;
            const std::string why = verdict(*slot, nowMs);
            if (why.empty())
                continue;
            // Under the lock: the slot (and its descriptor) stay until remove().
            slot->closing = true;
            ::shutdown(slot->fd, SHUT_RDWR);
            ++m_closed;
            notes.push_back("closed the connection of " + slot->peer + ": " + why);
        }
    }
    if (m_note) {
        for (const std::string& n : notes)
            m_note(n);
    }
}

} // namespace zb::http
