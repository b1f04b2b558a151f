#pragma once

#include <chrono>

// Which pictures of a faster stream are saved at no more than N a second
// (--fps N): time is cut into steps of 1/N seconds, counted from the epoch
// as a snapshot camera is polled, and the newest picture of each step is
// saved once its step is over. A picture is held until then; a newer one of
// the same step takes its place. Pure: the caller tells the times.
class FpsGate {
public:
    using Time = std::chrono::system_clock::time_point;

    // fps: above 0.
    explicit FpsGate(double fps);

    // A picture arrived at `arrival` and is now the one held. Returns
    // whether the picture held before is to be saved first (its step is
    // over); otherwise that one is dropped for this newer one.
    bool Offer(Time arrival);
    // Whether the held picture's step is over at `now`: it is to be saved
    // now, and no longer held.
    bool Due(Time now);
    bool Holding() const { return holding; }

private:
    long long Step(Time time) const;

    double fps;
    bool holding = false;
    long long heldStep = 0;
};
