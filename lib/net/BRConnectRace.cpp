#include "net/BRConnectRace.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "net/BRWaitSignal.h"

using Endpoint = BRSocketPlatform::Endpoint;
using Handle = BRSocketPlatform::Handle;

std::vector<Endpoint> BRConnectRace::Interleave(const std::vector<Endpoint>& endpoints) {
    if (endpoints.empty()) return {};
    std::vector<const Endpoint*> first, other;
    for (const Endpoint& endpoint : endpoints) {
        (endpoint.family == endpoints.front().family ? first : other).push_back(&endpoint);
    }
    std::vector<Endpoint> order;
    order.reserve(endpoints.size());
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) order.push_back(*first[i]);
        if (i < other.size()) order.push_back(*other[i]);
    }
    return order;
}

Handle BRConnectRace::Run(const std::vector<Endpoint>& endpoints, int32_t milliseconds, const BRWaitSignal* signal,
                          std::string* failure) {
    using Clock = std::chrono::steady_clock;
    const std::vector<Endpoint> order = Interleave(endpoints);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    Clock::time_point nextStart = Clock::now();  // when the next attempt may start
    size_t next = 0;                             // the next endpoint to try
    std::vector<Handle> pending;                 // attempts under way, oldest first
    std::vector<bool> ended;
    Handle winner = BRSocketPlatform::kNone;
    // The last attempt that failed, and how.
    std::string failedAt;
    int failedWith = 0;
    auto attemptFailed = [&](const Endpoint& endpoint, int error) {
        failedAt = BRSocketPlatform::AddressText(endpoint);
        failedWith = error;
    };
    std::vector<const Endpoint*> pendingEndpoints;  // beside `pending`

    while (winner == BRSocketPlatform::kNone) {
        Clock::time_point now = Clock::now();
        if (now >= deadline || (signal != nullptr && signal->Raised())) break;

        // Start the attempts that are due. One that fails at once (no
        // socket for its family, refused, unreachable) lets the next start
        // at once; one under way holds the next back for the delay.
        while (winner == BRSocketPlatform::kNone && next < order.size() && now >= nextStart &&
               pending.size() < kMaxPending) {
            const Endpoint& endpoint = order[next++];
            const Handle handle = BRSocketPlatform::Open(endpoint);
            if (handle == BRSocketPlatform::kNone) {
                attemptFailed(endpoint, BRSocketPlatform::LastError());
                continue;
            }
            switch (BRSocketPlatform::StartConnect(handle, endpoint)) {
                case BRSocketPlatform::ConnectStart::Connected:
                    winner = handle;
                    break;
                case BRSocketPlatform::ConnectStart::Pending:
                    pending.push_back(handle);
                    pendingEndpoints.push_back(&endpoint);
                    nextStart = now + std::chrono::milliseconds(kAttemptDelayMs);
                    break;
                case BRSocketPlatform::ConnectStart::Failed:
                    attemptFailed(endpoint, BRSocketPlatform::LastError());
                    BRSocketPlatform::Close(handle);
                    break;
            }
        }
        if (winner != BRSocketPlatform::kNone) break;
        if (pending.empty()) {
            if (next >= order.size()) break;  // every address has failed
            continue;
        }

        // Wait for an attempt to end, until the next one is due or the time
        // is up; rounded up, so that a wait never ends just before its time.
        Clock::time_point until = deadline;
        if (next < order.size() && pending.size() < kMaxPending) until = std::min(until, nextStart);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        BRSocketPlatform::WaitConnects(pending, static_cast<int32_t>(std::max<decltype(wait)>(wait, 0)), ended,
                                       signal);

        // The oldest attempt that made its connection wins; those that
        // failed are closed and let the next start at once.
        std::vector<Handle> stillPending;
        std::vector<const Endpoint*> stillPendingEndpoints;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (!ended[i]) {
                stillPending.push_back(pending[i]);
                stillPendingEndpoints.push_back(pendingEndpoints[i]);
                continue;
            }
            const int error = BRSocketPlatform::ConnectError(pending[i]);
            if (winner == BRSocketPlatform::kNone && BRSocketPlatform::ConnectMadeWith(error)) {
                winner = pending[i];
            } else {
                if (winner == BRSocketPlatform::kNone) attemptFailed(*pendingEndpoints[i], error);
                BRSocketPlatform::Close(pending[i]);
                if (winner == BRSocketPlatform::kNone) nextStart = Clock::now();
            }
        }
        pending.swap(stillPending);
        pendingEndpoints.swap(stillPendingEndpoints);
    }

    if (failure != nullptr && winner == BRSocketPlatform::kNone) {
        if (signal != nullptr && signal->Raised()) {
            *failure = "interrupted";
        } else if (!pending.empty()) {
            // Still waiting when the time ran out: the oldest never answered.
            *failure = "no answer from " + BRSocketPlatform::AddressText(*pendingEndpoints.front()) + " within " +
                       std::to_string(milliseconds) + " ms";
        } else if (!failedAt.empty()) {
            std::string words = BRSocketPlatform::ErrorText(failedWith);
            if (!words.empty()) words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
            *failure = words + " (" + failedAt + ")";
            if (words == "connection refused") *failure = "connection refused by " + failedAt;
        } else {
            *failure = order.empty() ? "the host has no address" : "no address could be tried";
        }
    }

    for (Handle handle : pending) BRSocketPlatform::Close(handle);
    if (winner != BRSocketPlatform::kNone && !BRSocketPlatform::MakeBlocking(winner)) {
        BRSocketPlatform::Close(winner);
        winner = BRSocketPlatform::kNone;
    }
    return winner;
}
