#pragma once

// How many descriptors and threads this process has, from /proc/self (also
// under Wine, whose Windows threads and sockets are the Linux process's).
// Under Wine and an emulator the platform's own threads open files and start
// helpers for a moment, so a count is the least of a few listings, and a
// wait for a count gives the platform a bounded time to settle.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace testsupport {

inline size_t EntriesOf(const char* folder) {
    size_t least = SIZE_MAX;
    for (int listing = 0; listing < 5; ++listing) {
        if (listing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        size_t n = 0;
        std::error_code failed;
        for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
             entry.increment(failed))
            ++n;
        least = std::min(least, n);
    }
    return least;
}

inline size_t OpenDescriptors() { return EntriesOf("/proc/self/fd"); }
inline size_t Threads() { return EntriesOf("/proc/self/task"); }

// Waits up to timeoutMs until the thread count is at most `count`; the count
// then.
inline size_t WaitForThreads(size_t count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t now = Threads();
    while (now > count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = Threads();
    }
    return now;
}

}  // namespace testsupport
