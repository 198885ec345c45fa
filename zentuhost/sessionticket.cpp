#include "sessionticket.h"

SessionTicket::SessionTicket(std::function<QByteArray()> sign, std::function<qint64()> now)
    : m_sign(std::move(sign)), m_now(std::move(now))
{
}

QByteArray SessionTicket::current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint64 now = m_now();
    if (m_ticket.isEmpty() || now >= m_renewAt) {
        // An empty answer (no secret yet) is asked again at the next request.
        m_ticket = m_sign();
        m_renewAt = now + kRenewAfterSeconds;
    }
    return m_ticket;
}
