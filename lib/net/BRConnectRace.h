#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/BRSocketPlatform.h"

// Connects to a host through whichever of its addresses answers first
// ("Happy Eyeballs", RFC 8305), so that an address that drops connection
// attempts (a dead IPv6 route, a host that swallows SYNs) costs a quarter
// of a second instead of the whole limit:
// - the addresses are tried with the families taking turns, beginning with
//   the family the resolver put first;
// - the next attempt starts kAttemptDelayMs after the previous one while the
//   earlier ones are still pending, and at once when an attempt fails
//   (refused, unreachable);
// - the first connection made wins; every other attempt is closed;
// - the time limit covers the whole race.
class BRConnectRace {
public:
    static constexpr int32_t kAttemptDelayMs = 250;
    // Attempts pending at once, at most; further ones wait for a slot. Far
    // more than a limit of seconds lets start, and fewer than a Windows
    // descriptor set holds.
    static constexpr size_t kMaxPending = 16;

    // The order in which the endpoints are tried: the families take turns,
    // beginning with the first endpoint's; each family keeps its own order.
    static std::vector<BRSocketPlatform::Endpoint> Interleave(const std::vector<BRSocketPlatform::Endpoint>& endpoints);

    // The connected handle, in blocking mode; kNone when no attempt made a
    // connection within `milliseconds`, or `signal` was raised, with
    // `failure` (when given) set to why in words: "connection refused by
    // 127.0.0.1:9" for the last attempt that failed, or "no answer from
    // 10.0.0.1:80 within 10000 ms".
    static BRSocketPlatform::Handle Run(const std::vector<BRSocketPlatform::Endpoint>& endpoints,
                                        int32_t milliseconds, const BRWaitSignal* signal = nullptr,
                                        std::string* failure = nullptr);
};
