#pragma once

#include <cstdint>

// How long opening a connection may take: 10 seconds for the name lookup,
// and as long again for the attempts to the host's addresses together. A
// name server that does not answer, or a host that drops connection
// attempts, would otherwise hold the caller for the system's own limits
// (tens of seconds, minutes). Tests set a short limit to see it without
// waiting; Reset returns to the usual one.
class BRConnectLimit {
public:
    static constexpr int32_t kDefaultMilliseconds = 10000;

    static int32_t Milliseconds();
    static void Set(int32_t milliseconds);  // values below 1 count as 1
    static void Reset();
};
