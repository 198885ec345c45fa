#pragma once

#include <string>

namespace zb {

// The one time form of the back end's logs and tables: ISO 8601 local time
// with its offset from UTC, "2024-05-01T12:34:56+02:00", with milliseconds
// ("...:56.789+02:00") when `withMillis`. Offsets come from the TZ of the
// process, so a server under systemd (UTC) writes "+00:00".
std::string isoLocalTime(long long unixMillis, bool withMillis);

// The current time in that form, with milliseconds.
std::string isoLocalNow();

} // namespace zb
