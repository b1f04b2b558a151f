#pragma once

#include <chrono>
#include <ctime>

// A wall-clock time in the calendar, in local time or in UTC: the fields
// of file names, and the midnight that segments are counted from.
class CivilTime {
public:
    using Time = std::chrono::system_clock::time_point;

    // The calendar fields of the second that holds `time` (tm_year from
    // 1900, tm_mon from 0, tm_wday from Sunday, tm_yday from 0).
    static std::tm Split(Time time, bool utc);
    // The milliseconds past that second, 0 to 999.
    static int Milliseconds(Time time);
    // The midnight that starts the day holding `time`. A local day may be
    // 23 or 25 hours long where clocks change.
    static Time StartOfDay(Time time, bool utc);
    // The midnight that ends it.
    static Time EndOfDay(Time time, bool utc);
};
