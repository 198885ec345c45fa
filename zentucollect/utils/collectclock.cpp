#include "utils/collectclock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace CollectClock {
namespace {

double scaleFromEnvironment()
{
    const char* text = std::getenv("ZENTU_COLLECT_TIME_SCALE");
    if (!text || !*text)
        return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end && *end == '\0' && value >= 1.0 && std::isfinite(value)) ? value : 1.0;
}

std::atomic<double>& scaleValue()
{
    static std::atomic<double> value{scaleFromEnvironment()};
    return value;
}

std::atomic<qint64> g_offsetMs{0};

qint64 realMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

qint64 nowMs()
{
    return static_cast<qint64>(static_cast<double>(realMs()) * scale()) + g_offsetMs.load();
}

int scaledIntervalMs(int ms)
{
    if (ms <= 0)
        return 0;
    const double real = static_cast<double>(ms) / scale();
    return real < 1.0 ? 1 : static_cast<int>(real);
}

void sleepMs(int ms)
{
    if (ms <= 0)
        return;
    const double real = static_cast<double>(ms) / scale();
    if (real < 1.0)
        return;
    // One plain system call per pause, against an absolute deadline so a
    // signal that interrupts it does not lengthen the pause: packing pauses
    // thousands of times per job, and each pause should cost no more than
    // the wake-up itself.
    struct timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long ns = static_cast<long long>(real * 1e6);
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    deadline.tv_nsec += static_cast<long>(ns % 1000000000LL);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

double scale()
{
    return scaleValue().load();
}

void setScaleForTests(double value)
{
    scaleValue().store(value >= 1.0 ? value : 1.0);
}

void advanceForTests(qint64 ms)
{
    g_offsetMs.fetch_add(ms);
}

} // namespace CollectClock
