#include "read/BRReconnectBackoff.h"

#include <algorithm>

int64_t BRReconnectBackoff::Failed(int64_t nowMs) {
    if (partSinceFailure || outageStart < 0) {
        partSinceFailure = false;
        outageStart = nowMs;
        wait = kApartMs;
    }
    // A camera that merely ended its stream is usually back at once, but a
    // server that ends every stream after a picture or two must not be
    // asked again and again: openings start at least a second apart.
    if (nowMs - outageStart < kSteadyForMs) return std::max<int64_t>(0, lastAttempt + kApartMs - nowMs);
    wait = std::min(wait * 2, kLongestWaitMs);
    return wait;
}
