#include "CivilTime.h"

namespace {

using Time = CivilTime::Time;

// Whole seconds since the epoch, rounded down also before it.
std::time_t Seconds(Time time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return static_cast<std::time_t>(seconds);
}

Time FromSeconds(std::time_t seconds) { return Time(std::chrono::seconds(seconds)); }

}  // namespace

std::tm CivilTime::Split(Time time, bool utc) {
    const std::time_t seconds = Seconds(time);
    std::tm fields{};
#if defined(_WIN32)
    if (utc)
        gmtime_s(&fields, &seconds);
    else
        localtime_s(&fields, &seconds);
#else
    if (utc)
        gmtime_r(&seconds, &fields);
    else
        localtime_r(&seconds, &fields);
#endif
    return fields;
}

int CivilTime::Milliseconds(Time time) {
    const auto since = time.time_since_epoch();
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - whole).count());
}

Time CivilTime::StartOfDay(Time time, bool utc) {
    const std::time_t seconds = Seconds(time);
    if (utc) return FromSeconds(seconds - ((seconds % 86400) + 86400) % 86400);
    std::tm fields = Split(time, false);
    fields.tm_hour = 0;
    fields.tm_min = 0;
    fields.tm_sec = 0;
    fields.tm_isdst = -1;  // whatever holds at that midnight
    const std::time_t midnight = std::mktime(&fields);
    // A zone whose clocks jump over midnight itself: the day starts when
    // its first hour does, which mktime may place after `time`.
    return midnight == static_cast<std::time_t>(-1) || midnight > seconds ? FromSeconds(seconds)
                                                                          : FromSeconds(midnight);
}

Time CivilTime::EndOfDay(Time time, bool utc) {
    // 30 hours on lands within the next day whether this one has 23, 24 or
    // 25 hours.
    return StartOfDay(StartOfDay(time, utc) + std::chrono::hours(30), utc);
}
