#include "read/BRReconnectBackoff.h"

#include <algorithm>

int64_t BRReconnectBackoff::Failed(int64_t nowMs) {
    // The first loss after parts came: try again at once, since a camera
    // that merely ended its stream is usually back right away.
    if (partSinceFailure || outageStart < 0) {
        const bool right = partSinceFailure;
        partSinceFailure = false;
        outageStart = nowMs;
        wait = kFirstWaitMs;
        return right ? 0 : kFirstWaitMs;
    }
    if (nowMs - outageStart < kSteadyForMs) return kFirstWaitMs;
    wait = std::min(wait * 2, kLongestWaitMs);
    return wait;
}
