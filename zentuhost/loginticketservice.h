#pragma once

// "com.zentu.commoncomponentlevelservice": login tickets for the signed-in
// user. A ticket is "<uid>.<expiry>.<hex HMAC-SHA256(secret, "<uid>.<expiry>")>"
// with the per-user secret that the back end shares with us. Tickets are
// answered on a thread of this service's own, as the component expects them
// to arrive on a host thread.
//
// The secret file is read anew for every ticket: the back end may create it
// after the host has started, or replace it.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "hxrefcounted.h"

class LoginTicketService : public HxRefCounted<hx::IZentuLoginTicket> {
public:
    static constexpr qint64 kTicketLifetimeSeconds = 600;

    LoginTicketService(std::uint64_t userId, QString secretFile);

    void RequestTicket(std::uint32_t cookie) override;

    // A ticket signed now; empty when the secret cannot be read.
    // May be called from any thread.
    QByteArray makeTicket();

    // Ends the answering thread; later requests are dropped. Idempotent.
    void shutdown();

protected:
    ~LoginTicketService() override;

private:
    void run();
    bool takeNextCookie(std::uint32_t* cookie);
    QByteArray readSecret();
    void noteSecretState(bool readable);

    const std::uint64_t m_userId;
    const QString m_secretFile;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::uint32_t> m_pending;
    bool m_stopping = false;
    bool m_secretReadable = true;
    std::thread m_thread;
};
