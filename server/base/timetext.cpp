#include "base/timetext.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zb {

std::string isoLocalTime(long long unixMillis, bool withMillis)
{
    long long seconds = unixMillis / 1000;
    int millis = static_cast<int>(unixMillis % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const int offset = static_cast<int>(local.tm_gmtoff / 60);
    const int absOffset = offset < 0 ? -offset : offset;
    char fraction[8] = "";
    if (withMillis)
        std::snprintf(fraction, sizeof fraction, ".%03d", millis);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction,
                  offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return text;
}

std::string isoLocalNow()
{
    using namespace std::chrono;
    return isoLocalTime(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), true);
}

} // namespace zb
