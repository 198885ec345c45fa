#pragma once

// Login tickets: "<uid>.<expiry>.<hex HMAC-SHA256(key, "<uid>.<expiry>")>",
// signed by the host client with the secret it shares with the back end.

#include <cstdint>
#include <string>

namespace zb {

// Reads a secret file (64 hex characters, an optional line end) into the
// 32-byte key.
bool loadSecretFile(const std::string& path, std::string* key, std::string* error);

// Loads the secret file, creating it (mode 0600, random key) when it does
// not exist yet.
bool ensureSecretFile(const std::string& path, std::string* key, std::string* error);

std::string makeTicket(const std::string& key, const std::string& uid, int64_t expiry);

enum class TicketCheck { Ok, Malformed, BadSignature, Expired, TooLong, NoUser };

// Hosts sign tickets for 600 s; their clocks may run a little ahead of ours.
constexpr int64_t kDefaultTicketLifetimeSeconds = 600;
constexpr int64_t kTicketClockSkewSeconds = 60;

// Checks form, signature (constant-time) and expiry; on Ok `uid` is the
// ticket's user id. A ticket whose expiry lies more than `maxLifetime` (plus
// the clock skew) ahead is refused: a leaked long-lived ticket would be a
// password. User id 0 is nobody.
TicketCheck verifyTicket(const std::string& key, const std::string& ticket, int64_t now,
                         int64_t maxLifetime, std::string* uid);

const char* ticketCheckText(TicketCheck check);

} // namespace zb
