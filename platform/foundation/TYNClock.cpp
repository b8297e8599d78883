// Clocks and the release-level query.

#include "TYNSystem.h"

#include <chrono>
#include <ctime>

// Reads the system clock as whole seconds or as milliseconds since 1970, and supplies a steady
// nanosecond counter for measuring intervals. SetCurrentTime stores an instant and GetTime only
// converts the stored value to local calendar fields, so repeated calls describe the same instant
// until it is set again. The release level is a constant.
TYNTime TYNTime::GetCurrentLocalTime() {
    TYNTime now;
    now.seconds_ = static_cast<int64_t>(std::time(nullptr));
    return now;
}

void TYNSysTSTime::SetCurrentTime() {
    using namespace std::chrono;
    epochMilliseconds_ = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void TYNSysTSTime::GetTime(int& year, int& month, int& day, int& hour, int& minute, int& second,
                           int& millisecond, int& timeZoneMinutes, int& dayOfWeek, int& dayOfYear) const {
    // Floor division, so that instants before 1970 keep a millisecond in 0..999.
    int64_t seconds = epochMilliseconds_ / 1000;
    int64_t millis = epochMilliseconds_ % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    long offsetSeconds = 0;
    TYNLocalTime(t, local, offsetSeconds);
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
    millisecond = static_cast<int>(millis);
    timeZoneMinutes = static_cast<int>(offsetSeconds / 60);
    dayOfWeek = local.tm_wday;
    dayOfYear = local.tm_yday + 1;
}

uint64_t TYNSteadyNowNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

long TYNGetReleaseLevel(int& release) {
    // The release of the platform this library is built for.
    constexpr int kPlatformRelease = 30;
    release = kPlatformRelease;
    return S_OK;
}
