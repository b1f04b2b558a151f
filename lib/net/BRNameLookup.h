#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/BRSocketPlatform.h"

// Name lookup with a time limit. The system's resolver blocks for as long as
// its name servers take (a dead one: tens of seconds, with no way to stop
// it), so a host name is looked up on a helper thread, and the caller waits
// for it at most the limit. A lookup that does not answer in time fails;
// its thread is left to finish on its own and keeps what it works on (its
// result is shared with it, not with the caller). At most kMaxAbandoned such
// threads run at once; beyond that a lookup fails at once rather than pile
// up threads. Address literals are taken as they are, without a thread.
//
// Tests replace the resolver (SetSource), as they replace the clock; Reset
// returns to the system's.
class BRNameLookup {
public:
    // Looks host and service up, blocking for as long as it takes; like
    // BRSocketPlatform::Resolve, which is the system's source.
    using Source = bool (*)(const std::string& host, const std::string& service, int32_t milliseconds,
                            std::vector<BRSocketPlatform::Endpoint>& endpoints, std::string& errorText);

    static constexpr int32_t kMaxAbandoned = 8;

    // The endpoints of host and service in the resolver's order, or false
    // with errorText set: the resolver's message, or why there is no answer.
    // A raised `signal` ends the wait like the limit does ("interrupted").
    static bool Resolve(const std::string& host, const std::string& service, int32_t milliseconds,
                        std::vector<BRSocketPlatform::Endpoint>& endpoints, std::string& errorText,
                        const BRWaitSignal* signal = nullptr);

    static void SetSource(Source source);  // null: the system's
    static void Reset();
    // Lookups that were given up on and are still running.
    static int32_t Abandoned();
};
