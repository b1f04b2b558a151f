/*
 * Supplies the system clock as one shared WallClock, created on first use.
 */
#include "WallClock.h"

namespace {

class SystemClock : public WallClock {
public:
    Time Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

WallClock& WallClock::System() {
    static SystemClock clock;
    return clock;
}
