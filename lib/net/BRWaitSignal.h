#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "net/BRSocketPlatform.h"

// A flag that ends waits: while it is raised, every wait of the sockets,
// connect races, name lookups and TLS handshakes that were given it returns
// at once, as if its time were up. Another thread, or a signal handler,
// raises it to stop a call that is waiting (Raise is async-signal-safe: an
// atomic store and one write to a descriptor); the owner clears it.
//
// Where the platform has a descriptor that poll() can watch (an eventfd on
// Linux), the waits watch it beside their socket and wake at once. Elsewhere
// (Windows) WakeHandle is kNone and the waits look at the flag every few
// milliseconds instead.
class BRWaitSignal {
public:
    BRWaitSignal();
    ~BRWaitSignal();
    BRWaitSignal(const BRWaitSignal&) = delete;
    BRWaitSignal& operator=(const BRWaitSignal&) = delete;

    void Raise() noexcept;
    void Clear() noexcept;
    bool Raised() const noexcept { return raised.load(std::memory_order_acquire); }
    // Readable while the flag is raised; kNone where the platform has none.
    BRSocketPlatform::Handle WakeHandle() const { return wake; }

    // Waits up to `milliseconds` until one of the signals (null entries are
    // skipped) is raised; whether one is.
    static bool WaitAny(std::initializer_list<const BRWaitSignal*> signals, int32_t milliseconds);

    // How often a wait without a wake handle looks at the flag.
    static constexpr int32_t kSliceMilliseconds = 10;

private:
    std::atomic<bool> raised{false};
    BRSocketPlatform::Handle wake;
};
