#pragma once

#include <cstdint>

// When a source that lost its camera tries again: attempts 1 s apart for the
// first 10 s of an outage, then the wait doubles up to 30 s; after a part
// the outage is over, and the next loss is tried again at once. Times in ms
// of any steady clock; no clock is read here, so tests give the times.
class BRReconnectBackoff {
public:
    static constexpr int64_t kFirstWaitMs = 1000;
    static constexpr int64_t kSteadyForMs = 10000;
    static constexpr int64_t kLongestWaitMs = 30000;

    // An attempt failed, or the stream was lost, at `nowMs`: how long to
    // wait before the next attempt.
    int64_t Failed(int64_t nowMs);
    // A part arrived: the outage, if any, is over.
    void Succeeded() { partSinceFailure = true; }
    // The outage began at this time (-1: none).
    int64_t OutageSince() const { return outageStart; }

private:
    int64_t outageStart = -1;
    int64_t wait = kFirstWaitMs;
    bool partSinceFailure = false;
};
