#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zb {

class BackendDb;

enum class TokenCheck { Ok, Missing, Unknown, Expired, OtherName };

// Upload tokens: random, opaque, each bound to one object name and living
// `ttlSeconds`. Only their SHA-256 is stored, so the database never holds a
// usable token.
class TokenService {
public:
    static constexpr int kDefaultPerUserPerMinute = 30;

    TokenService(BackendDb& db, int64_t ttlSeconds, int perUserPerMinute = kDefaultPerUserPerMinute);

    // Counts one token for `uid` at `nowSeconds`: false, counting nothing,
    // when the user has had perUserPerMinute in the 60 s before.
    bool takeFromBudget(const std::string& uid, int64_t nowSeconds);
    bool issue(const std::string& name, const std::string& uid, std::string* token);
    TokenCheck check(const std::string& token, const std::string& name, std::string* uid = nullptr);
    int64_t ttlSeconds() const { return m_ttl; }

private:
    BackendDb& m_db;
    int64_t m_ttl;
    int m_perMinute;
    std::mutex m_budgetLock;
    // Per user, the times of the tokens of the last 60 s (at most
    // perUserPerMinute of them); users without one are dropped now and then.
    std::unordered_map<std::string, std::deque<int64_t>> m_issued;
    int64_t m_lastSweep = 0;
};

const char* tokenCheckText(TokenCheck check);

} // namespace zb
