/*
 * Reads the system clock and adds one process-wide shift to it; nowSeconds() goes through
 * nowMillis(), so a shift moves both alike.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace zb {

namespace {
std::atomic<int64_t> g_offsetSeconds{0};
}

int64_t nowMillis()
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<int64_t>(ms) + g_offsetSeconds.load() * 1000;
}

int64_t nowSeconds()
{
    return nowMillis() / 1000;
}

void advanceClockForTests(int64_t seconds)
{
    g_offsetSeconds += seconds;
}

void resetClockForTests()
{
    g_offsetSeconds = 0;
}

} // namespace zb
