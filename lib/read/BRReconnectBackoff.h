#pragma once

#include <cstdint>

// When a source that lost its camera opens it again: the openings start at
// least 1 s apart for the first 10 s of an outage, then the wait doubles up
// to 30 s; after a part the outage is over, and a loss that follows a long
// enough session is tried again at once. Times in ms of any steady clock;
// no clock is read here, so tests give the times.
class BRReconnectBackoff {
public:
    static constexpr int64_t kApartMs = 1000;
    static constexpr int64_t kSteadyForMs = 10000;
    static constexpr int64_t kLongestWaitMs = 30000;

    // An opening starts at `nowMs`.
    void Attempt(int64_t nowMs) { lastAttempt = nowMs; }
    // The opening failed, or the stream it read was lost, at `nowMs`: how
    // long to wait before the next one.
    int64_t Failed(int64_t nowMs);
    // A part arrived: the outage, if any, is over.
    void Succeeded() { partSinceFailure = true; }

private:
    int64_t outageStart = -1;
    int64_t lastAttempt = INT64_MIN / 2;
    int64_t wait = kApartMs;
    bool partSinceFailure = false;
};
