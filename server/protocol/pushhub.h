#pragma once

#include "http/workerpool.h"
#include "state/db.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zb {

// The waiting long polls and what wakes them. A waiter is a few hundred
// bytes and a callback, never a thread. One watcher thread learns of new
// push rows (pushes of this and other processes: SQLite by a look at the
// high-water mark every interval, PostgreSQL by its notifications), reads
// them once and hands each waiter of that user and application the
// messages above its number, so a push to many pollers costs one read.
class PushHub {
public:
    using Clock = std::chrono::steady_clock;
    // Gets the answer: the user's last number and the messages (empty when
    // the wait ended or the hub stopped; `last` is then the waiter's own).
    using Deliver = std::function<void(int64_t last, const std::vector<PushMessage>& messages)>;

    // How often the watcher looks for pushes of other processes on SQLite
    // (one read of the highest row id): the most a wake waits for it.
    static constexpr int kPollIntervalMs = 10;
    static constexpr int kMaxMessagesPerAnswer = 1000;
    static constexpr size_t kDefaultMaxWaiters = 20000;
    static constexpr size_t kDefaultMaxWaitersPerUser = 8;
    // Application ids one user's polls are noted under (a client row each).
    static constexpr size_t kDefaultMaxAppsPerUser = 16;
    // Answering a poll resumes its connection, which waits for the
    // listener's event loop now and then: a wave of answers is shared by
    // this many threads beside the watcher, once it is large enough. The
    // log API's event loops read the wave's re-polls meanwhile; with far
    // fewer delivering threads than loops, the loops took the cores the
    // last answers of a wave waited for.
    static constexpr int kDeliverThreads = 7;
    static constexpr size_t kAnswersPerDeliverer = 64;

    explicit PushHub(BackendDb& db, size_t maxWaiters = kDefaultMaxWaiters,
                     size_t maxWaitersPerUser = kDefaultMaxWaitersPerUser,
                     size_t maxAppsPerUser = kDefaultMaxAppsPerUser);
    ~PushHub();
    PushHub(const PushHub&) = delete;
    PushHub& operator=(const PushHub&) = delete;

    void start();
    // Answers every waiter and refuses new ones.
    void shutdown();
    bool isShuttingDown();

    // Full: every place is taken, or every place one user may take.
    enum class Admission { Waiting, Full, Stopping };
    // Registers a waiter for messages of (uid, appId) above `since` until
    // `deadline`; *id names it for cancel(). *mustRead is false when the hub
    // knows there is nothing above `since` (its last fan-out for that user
    // ended there): the waiter then needs no look at the database.
    Admission wait(const std::string& uid, int64_t appId, int64_t since, Clock::time_point deadline,
                   Deliver deliver, uint64_t* id, bool* mustRead);
    // Takes a waiter back (it was answered otherwise); false when gone.
    bool cancel(uint64_t id);
    size_t waiting();
    // True once, for the first poll refused because every place was taken
    // (not for a user's own limit): the caller logs the condition.
    bool takeLimitNotice();

    // A push was stored by this process: look at the database now.
    void notifyPushed();
    // Notes a client's poll for the console's list of clients; written to
    // the database in one transaction per interval, not one per poll. A
    // user's polls are noted under at most maxAppsPerUser application ids
    // (since the start): false, and nothing noted, past them.
    bool notePoll(const std::string& uid, int64_t appId, int64_t nowMs);
    void flushPolls();
    // Sleeps `ms` unless the hub shuts down first (stalled requests).
    void sleepFor(int64_t ms);

private:
    struct Waiter {
        std::string key;
        std::string uid;
        int64_t since = 0;
        Clock::time_point deadline;
        Deliver deliver;
    };
    struct Answer {
        Deliver deliver;
        int64_t last = 0;
        std::vector<PushMessage> messages;
    };

    static std::string keyOf(const std::string& uid, int64_t appId);
    void watch();
    void fanOut(const std::vector<PushRow>& rows, std::vector<Answer>* answers);
    void takeExpired(Clock::time_point now, std::vector<Answer>* answers);
    void deliverAll(const std::vector<Answer>& answers);
    void writeNotes();
    void flushPollsWhenDue();
    void removeLocked(uint64_t id);
    void readNewRows(int64_t upTo, std::vector<PushRow>* rows);

    BackendDb& m_db;
    const size_t m_maxWaiters;
    const size_t m_maxWaitersPerUser;
    const size_t m_maxAppsPerUser;
    std::mutex m_pollsLock;
    std::unordered_map<std::string, std::vector<int64_t>> m_appsOfUser;
    std::unordered_map<std::string, size_t> m_waitingOfUser;
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> m_polls;
    Clock::time_point m_pollsFlushed = Clock::now();
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::unordered_map<uint64_t, Waiter> m_waiters;
    std::unordered_multimap<std::string, uint64_t> m_byKey;
    std::multimap<Clock::time_point, uint64_t> m_byDeadline;
    // The highest number fanned out per key since the watcher last skipped
    // rows (while nobody waited): what a re-poll need not read again.
    std::unordered_map<std::string, int64_t> m_lastSeq;
    uint64_t m_nextId = 1;
    bool m_stopping = false;
    bool m_limitReached = false;
    bool m_limitNoticed = false;
    std::thread m_watcher;
    std::thread m_notesWriter;
    bool m_notesApart = false; // set before the threads start
    std::unique_ptr<http::WorkerPool> m_deliverers;

    // Watcher's own: the highest row id handed out, and ids below it not
    // seen yet (a PostgreSQL row can commit after a higher one), with when
    // they were first missed.
    int64_t m_doneId = 0;
    std::map<int64_t, Clock::time_point> m_holes;
};

} // namespace zb
