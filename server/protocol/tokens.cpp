/*
 * Issues upload tokens, checks them against the database and limits how many each user may draw
 * per minute. issue gives the random value to the caller and stores its hash, so check hashes what
 * it receives and looks that up. The budget is separate state in memory under its own lock; issue
 * does not consult it, so the limit holds only where the caller asks takeFromBudget first.
 */
#include "protocol/tokens.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "state/db.h"

namespace zb {

TokenService::TokenService(BackendDb& db, int64_t ttlSeconds, int perUserPerMinute)
    : m_db(db)
    , m_ttl(ttlSeconds)
    , m_perMinute(perUserPerMinute)
{
}

bool TokenService::takeFromBudget(const std::string& uid, int64_t nowSeconds)
{
    std::lock_guard<std::mutex> guard(m_budgetLock);
    if (nowSeconds - m_lastSweep >= 60) {
        // Times are appended in order, so when a user's last one is out of the window the whole
        // entry can go.
        for (auto it = m_issued.begin(); it != m_issued.end();)
            it = it->second.empty() || it->second.back() <= nowSeconds - 60 ? m_issued.erase(it) : std::next(it);
        m_lastSweep = nowSeconds;
    }
    std::deque<int64_t>& times = m_issued[uid];
    // At nowSeconds 100 a time of 40 is dropped and 41 still counts.
    while (!times.empty() && times.front() <= nowSeconds - 60)
        times.pop_front();
    if (times.size() >= static_cast<size_t>(m_perMinute))
        return false;
    times.push_back(nowSeconds);
    return true;
}

bool TokenService::issue(const std::string& name, const std::string& uid, std::string* token)
{
    const std::string value = randomHex(32);
    if (value.empty())
        return false;
    TokenRecord record;
    record.name = name;
    record.uid = uid;
    record.expiresAt = nowSeconds() + m_ttl;
    if (!m_db.addToken(sha256Hex(value), record))
        return false;
    *token = value;
    return true;
}

TokenCheck TokenService::check(const std::string& token, const std::string& name, std::string* uid)
{
    if (token.empty())
        return TokenCheck::Missing;
    // An issued token has 64 characters; much longer text is refused before hashing.
    if (token.size() > 256)
        return TokenCheck::Unknown;
    TokenRecord record;
    if (!m_db.findToken(sha256Hex(token), &record))
        return TokenCheck::Unknown;
    if (record.expiresAt <= nowSeconds())
        return TokenCheck::Expired;
    if (record.name != name)
        return TokenCheck::OtherName;
    if (uid)
        *uid = record.uid;
    return TokenCheck::Ok;
}

const char* tokenCheckText(TokenCheck check)
{
    switch (check) {
    case TokenCheck::Ok:
        return "token accepted";
    case TokenCheck::Missing:
        return "missing Authorization token";
    case TokenCheck::Unknown:
        return "unknown token";
    case TokenCheck::Expired:
        return "token expired";
    case TokenCheck::OtherName:
        return "token issued for another name";
    }
    return "bad token";
}

} // namespace zb
