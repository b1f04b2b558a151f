#pragma once

#include <cstddef>
#include <string>

#include "FpsGate.h"
#include "PartSink.h"
#include "WallClock.h"

// Saves no more than N pictures a second of a faster stream (--fps N): the
// newest of each step of 1/N s, as FpsGate decides, once its step is over.
// Whole parts are held here, in memory, and handed to the sink behind with
// their own arrival times. The body of a plain source goes through as it
// comes: it is one part.
class FpsSink : public PartSink {
public:
    // A part larger than this is not held: not a picture.
    static constexpr std::size_t kHoldLimit = 64 * 1024 * 1024;

    FpsSink(PartSink& next, double fps, WallClock& clock);

    void Begin(bool passThrough, Time arrival) override;
    void Write(const char* bytes, std::size_t count) override;
    void End() override;
    int Keep() override;
    void Drop() override;
    bool SentSome() const override { return passing && next.SentSome(); }
    int Tick() override;

private:
    int Release();

    PartSink& next;
    FpsGate gate;
    WallClock& clock;
    bool passing = false;
    std::string incoming;
    Time incomingArrival;
    std::string held;
    Time heldArrival;
};
