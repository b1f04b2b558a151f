#include "net/BRWaitSignal.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

BRWaitSignal::BRWaitSignal() : wake(BRSocketPlatform::OpenWake()) {}

BRWaitSignal::~BRWaitSignal() { BRSocketPlatform::CloseWake(wake); }

void BRWaitSignal::Raise() noexcept {
    raised.store(true, std::memory_order_release);
    BRSocketPlatform::SignalWake(wake);
}

void BRWaitSignal::Clear() noexcept {
    // The flag is the truth and the descriptor only wakes: a signal that
    // was not raised has nothing to drain (no system call), and a wake left
    // behind by a race with Raise is drained by the wait that meets it.
    if (raised.exchange(false, std::memory_order_acq_rel)) BRSocketPlatform::DrainWake(wake);
}

bool BRWaitSignal::WaitAny(std::initializer_list<const BRWaitSignal*> signals, int32_t milliseconds) {
    std::vector<BRSocketPlatform::Handle> handles;
    bool sliced = false;
    auto anyRaised = [&] {
        for (const BRWaitSignal* s : signals)
            if (s != nullptr && s->Raised()) return true;
        return false;
    };
    for (const BRWaitSignal* s : signals) {
        if (s == nullptr) continue;
        if (s->wake == BRSocketPlatform::kNone)
            sliced = true;
        else
            handles.push_back(s->wake);
    }
    if (anyRaised()) return true;
    if (milliseconds <= 0) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!sliced) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            BRSocketPlatform::WaitAnyReadable(handles, static_cast<int32_t>(left));
            if (anyRaised()) return true;
            // A wake without its flag: one left behind by a race between
            // Raise and Clear. Drained, it wakes nobody again.
            for (const BRWaitSignal* s : signals)
                if (s != nullptr) BRSocketPlatform::DrainWake(s->wake);
            if (anyRaised()) return true;
        }
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, kSliceMilliseconds)));
        if (anyRaised()) return true;
    }
}
