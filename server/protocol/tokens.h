#pragma once

#include <cstdint>
#include <string>

namespace zb {

class BackendDb;

enum class TokenCheck { Ok, Missing, Unknown, Expired, OtherName };

// Upload tokens: random, opaque, each bound to one object name and living
// `ttlSeconds`. Only their SHA-256 is stored, so the database never holds a
// usable token.
class TokenService {
public:
    TokenService(BackendDb& db, int64_t ttlSeconds);

    bool issue(const std::string& name, const std::string& uid, std::string* token);
    TokenCheck check(const std::string& token, const std::string& name, std::string* uid = nullptr);
    int64_t ttlSeconds() const { return m_ttl; }

private:
    BackendDb& m_db;
    int64_t m_ttl;
};

const char* tokenCheckText(TokenCheck check);

} // namespace zb
