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

enum class TicketCheck { Ok, Malformed, BadSignature, Expired };

// Checks form, signature (constant-time) and expiry; on Ok `uid` is the
// ticket's user id.
TicketCheck verifyTicket(const std::string& key, const std::string& ticket, int64_t now,
                         std::string* uid);

const char* ticketCheckText(TicketCheck check);

} // namespace zb
