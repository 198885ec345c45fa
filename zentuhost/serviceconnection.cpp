/*
 * Long-polls the log API for push messages on one worker thread and raises them on the open
 * channels. Subscribe() stores the application id and starts run(), which alternates deliverHeld()
 * and pollOnce(). A good answer passes through parseAnswer() and takeMessages() into m_held and
 * stays there until the channels have settled. m_mutex guards the id, channels and held messages,
 * m_threadMutex the thread handle; handlers are called with neither locked. False from a method
 * that raises events means this object is gone, so its callers return at once without touching a
 * member.
 */
#include "serviceconnection.h"

#include <QString>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "connectionregistry.h"
#include "hostlog.h"
#include "loginticketservice.h"

namespace {

// Cookies are unique across the host's connections and never 0.
std::atomic<std::uint32_t> g_nextCookie{1};

std::uint32_t newCookie()
{
    // The counter wraps after 4294967295; the 0 that follows is thrown away and the next number
    // taken.
    std::uint32_t cookie = g_nextCookie++;
    if (cookie == 0)
        cookie = g_nextCookie++;
    return cookie;
}

qint64 monotonicMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed, so ages measured with it
    // stay right.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int backoffMs(int failures)
{
    // Failures 1 to 4 give 500, 1000, 2000 and 4000 ms; from the fifth on, 8000 is cut to 5000.
    // Capping the shift keeps a long outage from overflowing it. failures must be at least 1.
    const int shift = std::min(failures - 1, 4);
    return std::min(500 << shift, 5000);
}

bool readInteger(const nlohmann::json& value, qint64* out)
{
    if (value.is_number_integer()) {
        *out = value.get<qint64>();
        return true;
    }
    if (value.is_number_unsigned()) {
        *out = static_cast<qint64>(value.get<std::uint64_t>());
        return true;
    }
    return false;
}

} // namespace

ServiceConnection::ServiceConnection(std::shared_ptr<ConnectionRegistry> registry,
                                     LoginTicketService* tickets, QByteArray logApiBase,
                                     QByteArray caFile)
    : HxRefCounted(hx::kIServiceConnectionEx),
      m_registry(std::move(registry)),
      m_tickets(tickets),
      m_pollBase(logApiBase + "/1.0/push/poll"),
      m_poller(std::move(caFile))
{
    // This reference keeps the ticket service alive for the worker's makeTicket() calls; the
    // destructor gives it back after shutdown().
    m_tickets->AddRef();
    m_registry->add(this);
}

ServiceConnection::~ServiceConnection()
{
    // Taken out of the registry first, so that it is no longer listed while the worker is being
    // ended.
    m_registry->remove(this);
    shutdown();
    m_tickets->Release();
}

void ServiceConnection::Subscribe(std::uint32_t appId)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_appId = appId;
    }
    HOSTLOG << "subscribe, appId=[" << static_cast<quint64>(appId) << "]";
    std::lock_guard<std::mutex> lock(m_threadMutex);
    // A second call just changes the id, which the running loop picks up on its next round.
    // shutdown() aborts the poller before it takes this mutex, so either the abort is seen here or
    // shutdown() finds the new thread and ends it.
    if (!m_thread.joinable() && !m_poller.aborted())
        m_thread = std::thread([this] { run(); });
}

bool ServiceConnection::IsConnected()
{
    return m_connected.load();
}

std::uint32_t ServiceConnection::OpenChannel(int)
{
    const std::uint32_t cookie = newCookie();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The settling time counts from the first channel of a group; further channels do not restart
    // it. Once all are closed, the next one to open does.
    if (m_channels.empty())
        m_channelsOpenedMs = monotonicMs();
    m_channels.push_back(cookie);
    return cookie;
}

void ServiceConnection::CloseChannel(std::uint32_t cookie)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels.erase(std::remove(m_channels.begin(), m_channels.end(), cookie), m_channels.end());
}

void ServiceConnection::shutdown()
{
    // Aborted before the join, which would otherwise last until the current long-poll ran out.
    m_poller.abort();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        worker = std::move(m_thread);
    }
    if (!worker.joinable())
        return;
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach(); // the last reference went inside one of our events
    else
        worker.join();
}

void ServiceConnection::run()
{
    // -1 means no position yet: the next good answer supplies it.
    qint64 since = -1;
    std::uint32_t polledAppId = 0;
    int failures = 0;
    while (!m_poller.aborted()) {
        const std::uint32_t appId = subscribedAppId();
        if (appId != polledAppId) {
            since = -1; // start from "now" for the new application id
            polledAppId = appId;
        }
        if (!deliverHeld())
            return;
        if (!pollOnce(appId, &since, &failures))
            return;
    }
}

// One poll. False when this object was destroyed while an event was raised.
bool ServiceConnection::pollOnce(std::uint32_t appId, qint64* since, int* failures)
{
    // With messages on hold the poll is kept to one second, so the loop soon returns to
    // deliverHeld().
    const int waitSeconds = holdsMessages() ? 1 : kWaitSeconds;
    const QByteArray url = *since >= 0 ? pollUrl(appId, *since) + "&wait=" + QByteArray::number(waitSeconds)
                                       : pollUrl(appId, -1);
    // The transfer may take 15 s longer than the requested wait, so a one-second poll has 16000
    // ms. Each poll carries a newly signed ticket.
    const PushPoller::Answer answer =
        m_poller.get(url, m_tickets->makeTicket(), (waitSeconds + 15) * 1000L);
    // True although nothing was done: the object still exists, and run() sees the abort itself.
    if (m_poller.aborted())
        return true;

    PollAnswer parsed;
    if (!answer.transferred || answer.status != 200 || !parseAnswer(answer.body, &parsed)) {
        ++*failures;
        const QByteArray reason = !answer.transferred ? answer.error
            : answer.status != 200                    ? "status " + QByteArray::number(answer.status)
                                                      : QByteArray("unreadable answer");
        noteFailure(appId, reason, *failures);
        if (!answer.transferred)
            hostNoticeOnce("unreachable",
                           QStringLiteral("the back end's log API is not reachable (%1); retrying")
                               .arg(QString::fromUtf8(reason)));
        m_poller.pause(PushPoller::retryPauseMs(answer, backoffMs(*failures)));
        return true;
    }
    *failures = 0;
    // Connected is raised for the first good answer in this object's life, not after later
    // reconnections.
    if (noteConnected(appId) && !raiseConnected())
        return false;
    // The first answer only fixes the starting point; messages it carries are not delivered.
    if (*since < 0) {
        *since = parsed.last;
        return true;
    }
    // With since at 40 and last at 3, since goes back to 0 and the next poll asks for everything
    // from message 1.
    if (parsed.last < *since) {
        // The back end started afresh and numbers its messages from 1 again.
        HOSTLOG << "push numbering restarted, appId=[" << static_cast<quint64>(appId) << "]";
        *since = 0;
        return true;
    }
    return takeMessages(parsed, since);
}

QByteArray ServiceConnection::pollUrl(std::uint32_t appId, qint64 since) const
{
    QByteArray url = m_pollBase + "?appId=" + QByteArray::number(appId);
    if (since >= 0)
        url += "&since=" + QByteArray::number(since);
    return url;
}

bool ServiceConnection::parseAnswer(const QByteArray& body, PollAnswer* answer)
{
    // Parsing with exceptions off gives a discarded value for bad JSON, which then fails
    // is_object().
    const nlohmann::json root = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!root.is_object() || !root.contains("last") || !readInteger(root["last"], &answer->last))
        return false;
    const auto messages = root.find("messages");
    if (messages == root.end())
        return true;
    if (!messages->is_array())
        return false;
    for (const auto& message : *messages) {
        qint64 seq = 0;
        // An entry without a usable number is skipped; the rest of the answer still counts.
        if (!message.is_object() || !message.contains("seq") || !readInteger(message["seq"], &seq))
            continue;
        // A string is passed on as its plain content, anything else as JSON text; a missing "data"
        // gives an empty message.
        const auto data = message.find("data");
        std::string text;
        if (data != message.end())
            text = data->is_string() ? data->get<std::string>() : data->dump();
        answer->messages.emplace_back(seq, std::move(text));
    }
    return true;
}

// Hands on (or holds) every message after `since` and moves `since` on.
bool ServiceConnection::takeMessages(const PollAnswer& answer, qint64* since)
{
    // Entries are compared with the old since, not with newest, so order within an answer does not
    // matter: after 5, both 7 and 6 are taken and since becomes 7.
    qint64 newest = *since;
    for (const auto& [seq, data] : answer.messages) {
        if (seq <= *since)
            continue;
        newest = std::max(newest, seq);
        HOSTLOG << "push message, seq=[" << seq << "], bytes=[" << static_cast<quint64>(data.size()) << "]";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // When the queue is full the oldest message makes room for the new one.
            if (m_held.size() >= kHeldLimit)
                m_held.pop_front();
            m_held.push_back(data);
        }
    }
    *since = answer.messages.empty() ? std::max(*since, answer.last) : newest;
    return deliverHeld();
}

bool ServiceConnection::noteConnected(std::uint32_t appId)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = !m_everConnected;
        m_everConnected = true;
    }
    // exchange() returns the previous state, so only the change is logged.
    if (!m_connected.exchange(true))
        HOSTLOG << "service connection connected, appId=[" << static_cast<quint64>(appId) << "]";
    return first;
}

void ServiceConnection::noteFailure(std::uint32_t appId, const QByteArray& reason, int failures)
{
    const bool wasConnected = m_connected.exchange(false);
    // Logged when the connection is lost, at the first failure and at every 60th, so a long outage
    // does not fill the log.
    if (wasConnected || failures == 1 || failures % 60 == 0)
        HOSTLOG_AT(kHxLogWarning) << "service connection not connected, appId=["
                                  << static_cast<quint64>(appId) << "], reason=[" << QString::fromUtf8(reason) << "], failures=[" << failures << "]";
}

// Delivers held messages once a channel is open and settled.
bool ServiceConnection::deliverHeld()
{
    qint64 waitMs = 0;
    std::vector<std::uint32_t> cookies = settledChannels(&waitMs);
    // Waits out the rest of the settling time here, then asks again, since channels may have
    // closed or opened meanwhile. If none is ready, the messages stay held.
    if (cookies.empty() && waitMs > 0 && holdsMessages()) {
        m_poller.pause(static_cast<int>(waitMs));
        if (m_poller.aborted())
            return true;
        cookies = settledChannels(&waitMs);
    }
    if (cookies.empty())
        return true;
    std::deque<std::string> held;
    {
        // Emptied in one step so that the handlers run without the lock; one that calls
        // CloseChannel() would otherwise deadlock on m_mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_held);
    }
    for (const std::string& data : held) {
        if (!raiseData(cookies, data))
            return false;
    }
    return true;
}

bool ServiceConnection::raiseConnected()
{
    AddRef(); // keeps us alive through the handlers
    SigConnected.send();
    return !releaseOnWorker();
}

bool ServiceConnection::raiseData(const std::vector<std::uint32_t>& cookies, const std::string& data)
{
    // Without this reference, a handler that drops the last outside one would destroy the object
    // in the middle of the loop.
    AddRef();
    for (std::uint32_t cookie : cookies)
        SigDataArrived.send(cookie, data);
    return !releaseOnWorker();
}

// True when that was the last reference and this object is gone.
bool ServiceConnection::releaseOnWorker()
{
    // Only the returned count is looked at, because after 0 no member may be read.
    return Release() == 0;
}

std::uint32_t ServiceConnection::subscribedAppId()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_appId;
}

bool ServiceConnection::holdsMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_held.empty();
}

// The open channels once they have settled; else none, and in `waitMs` how
// long until they will have (0 without a channel).
std::vector<std::uint32_t> ServiceConnection::settledChannels(qint64* waitMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *waitMs = 0;
    if (m_channels.empty())
        return {};
    // With a channel opened 100 ms ago, waitMs becomes kSettleMs - 100.
    const qint64 age = monotonicMs() - m_channelsOpenedMs;
    if (age < kSettleMs) {
        *waitMs = kSettleMs - age;
        return {};
    }
    return m_channels;
}
