/*
 * Queues ticket requests and answers them in order on a worker thread that starts with the first
 * request. RequestTicket() stores the cookie and wakes run(), which has makeTicket() read the
 * secret and sign, then raises SigTicketArrived with the same cookie. makeTicket() can also be
 * called directly, past the queue. m_mutex guards the queue, the stop flag, the thread handle and
 * the last known state of the secret.
 */
#include "loginticketservice.h"

#include <QDateTime>
#include <QFile>
#include <QMessageAuthenticationCode>

#include <string>

#include "hostlog.h"

namespace {

constexpr qint64 kSecretFileLimit = 4096;

// The secret is stored as hex text; the key is the bytes it stands for.
QByteArray secretKeyFromText(const QByteArray& text)
{
    const QByteArray trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.size() % 2 != 0)
        return {};
    // QByteArray::fromHex() skips characters that are not hex, so without this loop a mistyped
    // secret would give a different key instead of none. "0a1F" passes and gives the two bytes
    // 0x0A and 0x1F.
    for (char c : trimmed) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return {};
    }
    return QByteArray::fromHex(trimmed);
}

} // namespace

LoginTicketService::LoginTicketService(std::uint64_t userId, QString secretFile)
    : HxRefCounted(hx::kILoginTicket), m_userId(userId), m_secretFile(std::move(secretFile))
{
}

LoginTicketService::~LoginTicketService()
{
    shutdown();
}

void LoginTicketService::RequestTicket(std::uint32_t cookie)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return;
    m_pending.push_back(cookie);
    // The handle is joinable from the first request on, so one thread serves them all.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_wake.notify_one();
}

void LoginTicketService::shutdown()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_pending.clear();
        // The handle is moved out under the lock but joined after it: the worker needs m_mutex to
        // see m_stopping, so joining while holding it would deadlock. A second call finds an empty
        // handle and returns.
        worker = std::move(m_thread);
    }
    m_wake.notify_all();
    if (!worker.joinable())
        return;
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach(); // released from inside a ticket event: the thread ends by itself
    else
        worker.join();
}

bool LoginTicketService::takeNextCookie(std::uint32_t* cookie)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before sleeping, so a cookie queued before the wait began is not
    // missed.
    m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
    if (m_stopping)
        return false;
    *cookie = m_pending.front();
    m_pending.pop_front();
    return true;
}

void LoginTicketService::run()
{
    std::uint32_t cookie = 0;
    while (takeNextCookie(&cookie)) {
        const QByteArray ticket = makeTicket();
        if (ticket.isEmpty()) {
            // Without a secret there is no ticket to give; the requester's
            // own time-outs decide what happens next.
            HOSTLOG << "no ticket for cookie [" << static_cast<quint64>(cookie) << "]";
            continue;
        }
        SigTicketArrived.send(cookie, QString::fromLatin1(ticket).toStdWString());
    }
}

QByteArray LoginTicketService::makeTicket()
{
    const QByteArray key = readSecret();
    if (key.isEmpty())
        return {};
    const qint64 expiry = QDateTime::currentSecsSinceEpoch() + kTicketLifetimeSeconds;
    // User 42 at second 1000 gives "42.1600"; the MAC over exactly these bytes follows as 64 hex
    // digits.
    const QByteArray signedPart = QByteArray::number(static_cast<qulonglong>(m_userId)) + '.'
        + QByteArray::number(expiry);
    const QByteArray mac =
        QMessageAuthenticationCode::hash(signedPart, key, QCryptographicHash::Sha256).toHex();
    return signedPart + '.' + mac;
}

QByteArray LoginTicketService::readSecret()
{
    QByteArray key;
    if (!m_secretFile.isEmpty()) {
        QFile file(m_secretFile);
        if (file.open(QIODevice::ReadOnly))
            key = secretKeyFromText(file.read(kSecretFileLimit));
    }
    noteSecretState(!key.isEmpty());
    return key;
}

// Logs only the changes, so a missing secret does not flood the log.
void LoginTicketService::noteSecretState(bool readable)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag starts as true, so a first failure is logged but a first success is not.
        // Comparing and storing under one lock lets a single thread report each change.
        changed = m_secretReadable != readable;
        m_secretReadable = readable;
    }
    if (!changed)
        return;
    if (readable)
        HOSTLOG << "login secret readable, file=[" << m_secretFile << "]";
    else {
        HOSTLOG_AT(kHxLogError) << "login secret missing or unreadable, file=[" << m_secretFile << "]";
        hostNoticeOnce("secret", m_secretFile.isEmpty()
            ? QStringLiteral("no login secret file is set (--secret-file, --backend or ZENTU_LOGIN_SECRET_FILE): "
                             "no login tickets, so no task can be fetched")
            : QStringLiteral("cannot read the login secret file %1: no login tickets until it can be read")
                  .arg(m_secretFile));
    }
}
