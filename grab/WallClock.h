#pragma once

#include <chrono>

// The time of day that names files, cuts segments and ages recordings. The
// recorder's parts take it as a reference, so that a test can set the time
// at will.
class WallClock {
public:
    using Time = std::chrono::system_clock::time_point;

    virtual ~WallClock() = default;
    virtual Time Now() const = 0;

    // The system's clock.
    static WallClock& System();
};
