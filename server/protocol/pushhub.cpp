/*
 * Parks long polls as callbacks and answers each one once: with messages, at its deadline, or at
 * shutdown. The watcher thread loops through waitForPushes, readNewRows, fanOut, takeExpired and
 * deliverAll. m_lock guards the waiters and their three indexes, by key, by deadline and per user,
 * which change together; callbacks run after it is released. Poll notes have their own lock,
 * m_pollsLock, and reach the database in batches. start() must run before waiters can be answered
 * by pushes or deadlines, and a hub that was shut down does not start again.
 */
#include "protocol/pushhub.h"

#include "http/resumebatch.h"

#include <algorithm>

namespace zb {

namespace {

constexpr int kRowsPerRead = 1000;
// A row id skipped over stays looked for this long (a transaction that took
// its id may still commit), then counts as never used.
constexpr auto kHoleLifetime = std::chrono::seconds(10);
constexpr size_t kMaxHoles = 10000;
constexpr size_t kMaxKnownKeys = 1000000;
constexpr auto kPollsFlushInterval = std::chrono::seconds(1);
constexpr size_t kPollsPerTransaction = 200;

} // namespace

PushHub::PushHub(BackendDb& db, size_t maxWaiters, size_t maxWaitersPerUser, size_t maxAppsPerUser)
    : m_db(db)
    , m_maxWaiters(maxWaiters)
    , m_maxWaitersPerUser(maxWaitersPerUser)
    , m_maxAppsPerUser(maxAppsPerUser)
{
}

PushHub::~PushHub()
{
    shutdown();
}

std::string PushHub::keyOf(const std::string& uid, int64_t appId)
{
    // The number comes first, so the first colon ends it and two different pairs never share a
    // key, whatever the uid contains: application 7 and user 42 give "7:42".
    return std::to_string(appId) + ":" + uid;
}

void PushHub::start()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A second start() finds the watcher running and does nothing.
    if (!m_watcher.joinable() && !m_stopping) {
        // Rows stored before the start are not fanned out; a poll that needs them reads them
        // itself, because wait() sets mustRead for a key not in m_lastSeq.
        m_doneId = m_db.pushHighWater();
        m_deliverers = std::make_unique<http::WorkerPool>(kDeliverThreads);
        m_notesApart = m_db.servesSideBySide();
        if (m_notesApart)
            m_notesWriter = std::thread(&PushHub::writeNotes, this);
        m_watcher = std::thread(&PushHub::watch, this);
    }
}

void PushHub::shutdown()
{
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set under the same lock that wait() takes, so a poll is either registered before this
        // and answered below, or refused as Stopping.
        m_stopping = true;
        for (auto& [id, waiter] : m_waiters)
            answers.push_back(Answer{std::move(waiter.deliver), waiter.since, {}});
        m_waiters.clear();
        m_waitingOfUser.clear();
        m_byKey.clear();
        m_byDeadline.clear();
    }
    m_wake.notify_all();
    // The callbacks run without m_lock, so one that calls back into the hub does not deadlock.
    // Each gets its waiter's own number and no messages.
    for (const Answer& a : answers)
        a.deliver(a.last, a.messages);
    // The watcher must end before the worker pool stops, because deliverAll hands it slices. A
    // callback may run on the watcher itself, and a thread cannot join itself.
    if (m_watcher.joinable() && m_watcher.get_id() != std::this_thread::get_id())
        m_watcher.join();
    if (m_notesWriter.joinable() && m_notesWriter.get_id() != std::this_thread::get_id())
        m_notesWriter.join();
    if (m_deliverers)
        m_deliverers->stop();
    // writeNotes returns without a last write when the hub stops, so what was noted since its
    // previous flush is written here.
    flushPolls();
}

bool PushHub::isShuttingDown()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopping;
}

PushHub::Admission PushHub::wait(const std::string& uid, int64_t appId, int64_t since, Clock::time_point deadline,
                                 Deliver deliver, uint64_t* id, bool* mustRead)
{
    *mustRead = true;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping)
        return Admission::Stopping;
    if (m_waiters.size() >= m_maxWaiters) {
        m_limitReached = true;
        return Admission::Full;
    }
    // One user never holds more than a few places, whatever --max-polls allows.
    size_t& ofUser = m_waitingOfUser[uid];
    // The reference above created an entry of 0 for a new user. It is erased again if the limit is
    // 0, so refused users leave nothing behind.
    if (ofUser >= m_maxWaitersPerUser) {
        if (ofUser == 0)
            m_waitingOfUser.erase(uid);
        return Admission::Full;
    }
    ++ofUser;
    *id = m_nextId++;
    const std::string key = keyOf(uid, appId);
    // Rows up to the watcher's mark are all fanned out and counted here;
    // later ones reach this waiter, registered under the same lock.
    const auto known = m_lastSeq.find(key);
    *mustRead = known == m_lastSeq.end() || known->second != since;
    m_byKey.emplace(key, *id);
    m_byDeadline.emplace(deadline, *id);
    m_waiters.emplace(*id, Waiter{key, uid, since, deadline, std::move(deliver)});
    return Admission::Waiting;
}

bool PushHub::cancel(uint64_t id)
{
    // Removal and answering both go through m_lock. After true, the callback will not be called;
    // after false, the waiter's answer was already taken and may still be under way.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_waiters.count(id) == 0)
        return false;
    removeLocked(id);
    return true;
}

bool PushHub::takeLimitNotice()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // m_limitNoticed is not set back, so the notice is given once in the hub's life, however often
    // the limit is reached.
    if (!m_limitReached || m_limitNoticed)
        return false;
    m_limitNoticed = true;
    return true;
}

size_t PushHub::waiting()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_waiters.size();
}

void PushHub::notifyPushed()
{
    // The watcher looks at the database every interval anyway; this only
    // ends stalls early enough for nobody to notice.
    m_wake.notify_all();
}

bool PushHub::notePoll(const std::string& uid, int64_t appId, int64_t nowMs)
{
    std::lock_guard<std::mutex> guard(m_pollsLock);
    std::vector<int64_t>& apps = m_appsOfUser[uid];
    // The list outlives flushes. With the default limit of 16, a user's 17th application id is
    // refused, while the first 16 keep being noted.
    if (std::find(apps.begin(), apps.end(), appId) == apps.end()) {
        if (apps.size() >= m_maxAppsPerUser)
            return false;
        apps.push_back(appId);
    }
    // Holds the latest poll time and the number of polls since the last flush. The maximum keeps
    // the time from going back when threads arrive out of order.
    auto& seen = m_polls[{uid, appId}];
    seen.first = std::max(seen.first, nowMs);
    ++seen.second;
    return true;
}

void PushHub::flushPolls()
{
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> polls;
    {
        std::lock_guard<std::mutex> guard(m_pollsLock);
        // Swapping empties the shared map in one short step; polls noted during the writes below
        // land in the next flush.
        polls.swap(m_polls);
        m_pollsFlushed = Clock::now();
    }
    // In pieces: the database connection is free for requests in between.
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> piece;
    for (auto& entry : polls) {
        piece.insert(std::move(entry));
        // 450 entries are written as 200, 200 and 50, the last by the call after the loop.
        if (piece.size() >= kPollsPerTransaction) {
            m_db.notePolls(piece);
            piece.clear();
        }
    }
    if (!piece.empty())
        m_db.notePolls(piece);
}

// Writes the polls noted since the last time once a second, on a thread of
// its own where the database serves callers side by side: 10,000 polls are
// 50 transactions, which on the watcher held up every wake-up meanwhile
// (about 200 ms on PostgreSQL). On SQLite's one connection the watcher's
// reads would wait for them anyway; there it writes them between looks.
void PushHub::writeNotes()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // The predicate makes the wake-ups of notifyPushed() go back to waiting, so only a
            // stop or the full interval ends this.
            if (m_wake.wait_for(lock, kPollsFlushInterval, [this] { return m_stopping; }))
                return;
        }
        flushPolls();
    }
}

void PushHub::flushPollsWhenDue()
{
    {
        // The block releases m_pollsLock before flushPolls() takes it again; the mutex is not
        // recursive.
        std::lock_guard<std::mutex> guard(m_pollsLock);
        if (Clock::now() - m_pollsFlushed < kPollsFlushInterval)
            return;
    }
    flushPolls();
}

void PushHub::sleepFor(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stopping; });
}

void PushHub::removeLocked(uint64_t id)
{
    // The caller holds m_lock. The waiter goes last, since its key, deadline and uid are needed to
    // find its entries in the other maps.
    auto it = m_waiters.find(id);
    if (it == m_waiters.end())
        return;
    auto keys = m_byKey.equal_range(it->second.key);
    for (auto k = keys.first; k != keys.second; ++k) {
        // Several waiters can share a key or a deadline, so the entry is picked by id.
        if (k->second == id) {
            m_byKey.erase(k);
            break;
        }
    }
    auto times = m_byDeadline.equal_range(it->second.deadline);
    for (auto t = times.first; t != times.second; ++t) {
        if (t->second == id) {
            m_byDeadline.erase(t);
            break;
        }
    }
    const auto user = m_waitingOfUser.find(it->second.uid);
    if (user != m_waitingOfUser.end() && --user->second == 0)
        m_waitingOfUser.erase(user);
    m_waiters.erase(it);
}

void PushHub::readNewRows(int64_t upTo, std::vector<PushRow>* rows)
{
    const auto now = Clock::now();
    if (!m_holes.empty()) {
        std::vector<int64_t> ids;
        for (const auto& [id, since] : m_holes)
            ids.push_back(id);
        // Missing ids are asked for before old ones are dropped, so each gets one more look before
        // it expires.
        for (PushRow& row : m_db.pushRowsIn(ids)) {
            m_holes.erase(row.id);
            rows->push_back(std::move(row));
        }
        for (auto it = m_holes.begin(); it != m_holes.end();)
            it = now - it->second > kHoleLifetime ? m_holes.erase(it) : std::next(it);
    }
    // Records every id between the mark and `id` as missing. Mark 10, upTo 14 and rows 11 and 13
    // leave 12 and 14 as holes and the mark at 14. Once kMaxHoles is reached, further gaps are
    // passed over for good.
    const auto skipTo = [&](int64_t id) {
        for (int64_t missing = m_doneId + 1; missing < id && m_holes.size() < kMaxHoles; ++missing)
            m_holes.emplace(missing, now);
        m_doneId = std::max(m_doneId, id - 1);
    };
    while (m_doneId < upTo) {
        // Rows must come in ascending id order, since each one moves the mark that the next read
        // starts from.
        std::vector<PushRow> batch = m_db.pushRowsBetween(m_doneId, upTo, kRowsPerRead);
        for (PushRow& row : batch) {
            skipTo(row.id);
            m_doneId = row.id;
            rows->push_back(std::move(row));
        }
        // A short batch means nothing more is stored up to upTo, so the remaining ids are holes
        // too. A full one may have more behind it and the loop reads on.
        if (batch.size() < static_cast<size_t>(kRowsPerRead)) {
            skipTo(upTo + 1);
            break;
        }
    }
}

void PushHub::fanOut(const std::vector<PushRow>& rows, std::vector<Answer>* answers)
{
    std::unordered_map<std::string, std::vector<const PushRow*>> byKey;
    // Forgetting the numbers costs only database reads: wait() then sets mustRead for those keys.
    if (m_lastSeq.size() > kMaxKnownKeys)
        m_lastSeq.clear();
    for (const PushRow& row : rows) {
        const std::string key = keyOf(row.uid, row.appId);
        byKey[key].push_back(&row);
        int64_t& last = m_lastSeq[key];
        // A late row from a hole can carry a lower number than one already seen, so the maximum is
        // kept.
        last = std::max(last, row.message.seq);
    }
    for (auto& [key, list] : byKey) {
        // Late rows come first in `rows`, whatever their number. Sorting lets the limit below keep
        // the lowest numbers and makes the last message the highest.
        std::sort(list.begin(), list.end(),
                  [](const PushRow* a, const PushRow* b) { return a->message.seq < b->message.seq; });
        // The ids are copied because removeLocked erases from m_byKey, which would invalidate the
        // iterator in use.
        std::vector<uint64_t> ids;
        auto range = m_byKey.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            ids.push_back(it->second);
        for (uint64_t id : ids) {
            Waiter& waiter = m_waiters.at(id);
            Answer answer;
            for (const PushRow* row : list) {
                if (row->message.seq > waiter.since &&
                    answer.messages.size() < static_cast<size_t>(kMaxMessagesPerAnswer))
                    answer.messages.push_back(row->message);
            }
            if (answer.messages.empty())
                continue;
            // With 1500 new messages numbered from 1, the answer ends at 1000 while m_lastSeq
            // holds 1500. A poll again from 1000 therefore gets mustRead and finds the rest.
            answer.last = answer.messages.back().seq;
            answer.deliver = std::move(waiter.deliver);
            answers->push_back(std::move(answer));
            removeLocked(id);
        }
    }
}

void PushHub::takeExpired(Clock::time_point now, std::vector<Answer>* answers)
{
    while (!m_byDeadline.empty() && m_byDeadline.begin()->first <= now) {
        // Copied, since removeLocked destroys the map entry it comes from.
        const uint64_t id = m_byDeadline.begin()->second;
        Waiter& waiter = m_waiters.at(id);
        answers->push_back(Answer{std::move(waiter.deliver), waiter.since, {}});
        removeLocked(id);
    }
}

void PushHub::deliverAll(const std::vector<Answer>& answers)
{
    if (answers.empty())
        return;
    // 100 answers make one slice, 200 make three (0-65, 66-132, 133-199), and 512 or more make
    // eight: seven for the pool and one for this thread.
    const size_t slices =
        std::min<size_t>(kDeliverThreads + 1, std::max<size_t>(1, answers.size() / kAnswersPerDeliverer));
    const auto deliverSlice = [&answers, slices](size_t slice) {
        const http::ResumeBatch batch;
        const size_t begin = answers.size() * slice / slices;
        const size_t end = answers.size() * (slice + 1) / slices;
        for (size_t i = begin; i < end; ++i)
            answers[i].deliver(answers[i].last, answers[i].messages);
    };
    std::mutex lock;
    std::condition_variable done;
    size_t pending = 0;
    for (size_t slice = 1; slice < slices; ++slice) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++pending;
        }
        const bool taken = m_deliverers->submit([&, slice] {
            deliverSlice(slice);
            // Counting down and notifying happen under the lock because lock, done and pending
            // live on deliverAll's stack, which must not unwind while a worker still uses them.
            std::lock_guard<std::mutex> guard(lock);
            if (--pending == 0)
                done.notify_one();
        });
        if (!taken) {
            // Stopping: this thread answers the slice itself.
            deliverSlice(slice);
            std::lock_guard<std::mutex> guard(lock);
            --pending;
        }
    }
    deliverSlice(0);
    std::unique_lock<std::mutex> wait(lock);
    done.wait(wait, [&] { return pending == 0; });
}

void PushHub::watch()
{
    int64_t seen = m_doneId;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
        }
        // SQLite: a look at the high-water mark after the interval;
        // PostgreSQL: at once on a notification.
        const bool moved = m_db.waitForPushes(&seen, kPollIntervalMs);
        std::vector<PushRow> rows;
        bool idle = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            idle = m_waiters.empty();
            if (idle) {
                // Nobody to hand rows to; a later waiter reads what is
                // stored after it registered, so older rows need no
                // fan-out, and what the hub knew per key is stale.
                m_doneId = std::max(m_doneId, seen);
                m_holes.clear();
                m_lastSeq.clear();
            }
        }
        // Holes are looked for even when the mark stands still, as a late commit does not raise
        // it.
        if (!idle && (moved || seen > m_doneId || !m_holes.empty())) {
            readNewRows(seen, &rows);
        }
        std::vector<Answer> answers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Fan-out goes before expiry, so a waiter whose deadline has just passed still gets
            // messages that are ready.
            fanOut(rows, &answers);
            takeExpired(Clock::now(), &answers);
        }
        // Outside the lock: answering resumes connections and may take time.
        deliverAll(answers);
        if (!m_notesApart)
            flushPollsWhenDue();
    }
}

} // namespace zb
