#pragma once

// "com.zentu.serviceconnection": the push channel of one application id. A
// worker thread of its own long-polls the back end's "/1.0/push/poll" with
// the user's login ticket and raises the events on that thread:
// SigConnected once, at the first answer; SigDataArrived(cookie, data) for
// every message, once per open channel.
//
// A message that arrives while no channel is open, or within a short settling
// time after the first channel opened (so the opener has stored its cookie),
// is held and delivered then.
//
// The last reference must not be dropped from inside an event handler on
// another connection's thread; dropping it inside one of this connection's
// own events is safe (the thread ends after the event).

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxrefcounted.h"
#include "pushpoller.h"

class ConnectionRegistry;
class LoginTicketService;

class ServiceConnection : public HxRefCounted<hx::IZentuServiceConnectionEx> {
public:
    static constexpr int kWaitSeconds = 25;
    static constexpr int kSettleMs = 200;
    static constexpr std::size_t kHeldLimit = 256;

    // `logApiBase`: base URL of the log API; `tickets` is referenced while
    // this object lives.
    ServiceConnection(std::shared_ptr<ConnectionRegistry> registry, LoginTicketService* tickets,
                      QByteArray logApiBase, QByteArray caFile);

    void Subscribe(std::uint32_t appId) override;
    bool IsConnected() override;
    std::uint32_t OpenChannel(int flag) override;
    void CloseChannel(std::uint32_t cookie) override;

    // Ends the long-poll and joins the thread. Idempotent, any thread.
    void shutdown();

protected:
    ~ServiceConnection() override;

private:
    friend struct ServiceConnectionFuzzAccess; // the poll answer's reader under the fuzzer
    struct PollAnswer {
        qint64 last = 0;
        std::vector<std::pair<qint64, std::string>> messages;
    };

    void run();
    bool pollOnce(std::uint32_t appId, qint64* since, int* failures);
    QByteArray pollUrl(std::uint32_t appId, qint64 since) const;
    static bool parseAnswer(const QByteArray& body, PollAnswer* answer);
    bool takeMessages(const PollAnswer& answer, qint64* since);
    bool noteConnected(std::uint32_t appId);
    void noteFailure(std::uint32_t appId, const QByteArray& reason, int failures);
    bool deliverHeld();
    bool raiseConnected();
    bool raiseData(const std::vector<std::uint32_t>& cookies, const std::string& data);
    bool releaseOnWorker();
    std::uint32_t subscribedAppId();
    bool holdsMessages();
    std::vector<std::uint32_t> settledChannels(qint64* waitMs);

    std::shared_ptr<ConnectionRegistry> m_registry;
    LoginTicketService* m_tickets;
    const QByteArray m_pollBase;
    PushPoller m_poller;

    std::mutex m_mutex;
    std::uint32_t m_appId = 0;
    std::vector<std::uint32_t> m_channels;
    qint64 m_channelsOpenedMs = 0;
    std::deque<std::string> m_held;
    bool m_everConnected = false;
    std::atomic<bool> m_connected{false};
    std::thread m_thread;
    std::mutex m_threadMutex;
};
