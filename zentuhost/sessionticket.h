#pragma once

// The signed-in user's login ticket for the HTTP facility's session: every
// log API request the facility sends carries it. Tickets come from the
// host's login-ticket service; one is kept for a minute at most, so a request
// never goes out with one about to expire, a replaced secret is picked up
// within that minute, and the secret file is not read for every request.

#include <QByteArray>

#include <functional>
#include <mutex>

class SessionTicket {
public:
    static constexpr qint64 kRenewAfterSeconds = 60;

    // `sign` makes a ticket (empty: no secret); `now` gives Unix seconds.
    SessionTicket(std::function<QByteArray()> sign, std::function<qint64()> now);

    // The ticket to send now; empty while none can be made. Any thread.
    QByteArray current();

private:
    const std::function<QByteArray()> m_sign;
    const std::function<qint64()> m_now;
    std::mutex m_mutex;
    QByteArray m_ticket;
    qint64 m_renewAt = 0;
};
