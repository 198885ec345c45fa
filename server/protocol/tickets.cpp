/*
 * Signs and verifies login tickets with a shared key, and loads or creates the file that holds
 * that key as hex. Each way of getting a key ends in decodeSecret, so a new secret and one read
 * back pass the same check. verifyTicket looks at the form first, then the signature, and only
 * then at the time and the user, so its later answers are about tickets the key holder signed.
 */
#include "protocol/tickets.h"

#include "base/crypto.h"
#include "base/files.h"
#include "base/textutil.h"

#include <limits>

namespace zb {

namespace {

constexpr size_t kKeyBytes = 32;

bool decodeSecret(std::string text, std::string* key, std::string* error)
{
    // Only line ends are stripped; another stray character still fails the length or hex check
    // below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::string bytes;
    if (text.size() != kKeyBytes * 2 || !fromHex(text, &bytes)) {
        *error = "the secret file does not hold 64 hex characters";
        return false;
    }
    *key = std::move(bytes);
    return true;
}

} // namespace

bool loadSecretFile(const std::string& path, std::string* key, std::string* error)
{
    std::string text;
    if (!readWholeFile(path, &text, 1024)) {
        *error = "cannot read the secret file " + path;
        return false;
    }
    return decodeSecret(text, key, error);
}

bool ensureSecretFile(const std::string& path, std::string* key, std::string* error)
{
    if (fileExists(path))
        return loadSecretFile(path, key, error);
    const std::string hex = randomHex(kKeyBytes);
    if (hex.empty()) {
        *error = "no random bytes for the secret";
        return false;
    }
    bool existed = false;
    // Exclusive creation settles the race between two processes that both saw no file: the loser
    // gets `existed` and loads the winner's key instead of replacing it.
    if (!createFileExclusively(path, hex + "\n", 0600, &existed)) {
        if (existed)
            return loadSecretFile(path, key, error);
        *error = "cannot create the secret file " + path;
        return false;
    }
    return decodeSecret(hex, key, error);
}

std::string makeTicket(const std::string& key, const std::string& uid, int64_t expiry)
{
    const std::string message = uid + "." + std::to_string(expiry);
    return message + "." + toHex(hmacSha256(key, message));
}

TicketCheck verifyTicket(const std::string& key, const std::string& ticket, int64_t now,
                         int64_t maxLifetime, std::string* uid)
{
    // Without leading zeros the longest ticket has 20 + 1 + 19 + 1 + 64 = 105 characters, so this
    // bound refuses only oversized text, before it is parsed or hashed.
    if (ticket.size() > 128)
        return TicketCheck::Malformed;
    const auto first = ticket.find('.');
    const auto second = first == std::string::npos ? std::string::npos : ticket.find('.', first + 1);
    if (second == std::string::npos)
        return TicketCheck::Malformed;
    const std::string uidText = ticket.substr(0, first);
    const std::string expiryText = ticket.substr(first + 1, second - first - 1);
    uint64_t uidValue = 0;
    uint64_t expiry = 0;
    std::string mac;
    // The expiry is capped at the int64_t maximum so that the casts below cannot turn it negative.
    if (!parseUnsigned(uidText, std::numeric_limits<uint64_t>::max(), &uidValue) ||
        !parseUnsigned(expiryText, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &expiry) ||
        !fromHex(ticket.substr(second + 1), &mac) || mac.size() != 32)
        return TicketCheck::Malformed;
    // The signature covers the texts exactly as sent.
    if (!constantTimeEqual(hmacSha256(key, uidText + "." + expiryText), mac))
        return TicketCheck::BadSignature;
    if (static_cast<int64_t>(expiry) <= now)
        return TicketCheck::Expired;
    // With now 1000 and maxLifetime 600, an expiry of 1660 still passes and 1661 is too long.
    if (static_cast<int64_t>(expiry) - now > maxLifetime + kTicketClockSkewSeconds)
        return TicketCheck::TooLong;
    if (uidValue == 0)
        return TicketCheck::NoUser;
    *uid = std::to_string(uidValue);
    return TicketCheck::Ok;
}

const char* ticketCheckText(TicketCheck check)
{
    switch (check) {
    case TicketCheck::Ok:
        return "ticket accepted";
    case TicketCheck::Malformed:
        return "malformed ticket";
    case TicketCheck::BadSignature:
        return "ticket signature does not match";
    case TicketCheck::Expired:
        return "ticket expired";
    case TicketCheck::TooLong:
        return "ticket lives longer than allowed";
    case TicketCheck::NoUser:
        return "ticket for no user";
    }
    return "bad ticket";
}

} // namespace zb
