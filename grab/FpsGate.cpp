#include "FpsGate.h"

#include <cmath>

FpsGate::FpsGate(double fps_) : fps(fps_) {}

long long FpsGate::Step(Time time) const {
    const double seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    return static_cast<long long>(std::floor(seconds * fps));
}

bool FpsGate::Offer(Time arrival) {
    const long long step = Step(arrival);
    // Another step, later or (the clock was set back) earlier: the held
    // picture was the newest of its own.
    const bool save = holding && step != heldStep;
    holding = true;
    heldStep = step;
    return save;
}

bool FpsGate::Due(Time now) {
    if (!holding || Step(now) == heldStep) return false;
    holding = false;
    return true;
}
