#pragma once

#include <cstdint>

namespace zb {

// Wall-clock time in Unix seconds / milliseconds. Every expiry decision of the
// back end (tokens, tickets, stale uploads) goes through here, so tests can
// move time forward without sleeping.
int64_t nowSeconds();
int64_t nowMillis();

// Shifts the clock of this process by `seconds` (added to any earlier shift).
void advanceClockForTests(int64_t seconds);
void resetClockForTests();

} // namespace zb
