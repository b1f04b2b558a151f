#pragma once

// How many descriptors and threads this process has. Descriptors are
// listed in /proc/self/fd, also under Wine, whose sockets and files are the
// Linux process's; Wine gives every thread a few descriptors of its own as
// well. Threads are listed in /proc/self/task, and on Windows by the
// system's snapshot of the process's threads. Under Wine and an emulator
// the platform's own threads open files and start helpers for a moment, so
// a count is the least of a few listings, and a wait for a count gives the
// platform a bounded time to settle.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace testsupport {

template <class Count>
size_t LeastOf(Count count) {
    size_t least = SIZE_MAX;
    for (int listing = 0; listing < 5; ++listing) {
        if (listing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        least = std::min(least, count());
    }
    return least;
}

inline size_t EntriesOf(const char* folder) {
    size_t n = 0;
    std::error_code failed;
    for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
         entry.increment(failed))
        ++n;
    return n;
}

inline size_t OpenDescriptors() {
    return LeastOf([] { return EntriesOf("/proc/self/fd"); });
}

inline size_t Threads() {
#if defined(_WIN32)
    return LeastOf([] {
        size_t n = 0;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return n;
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
        }
        CloseHandle(snapshot);
        return n;
    });
#else
    return LeastOf([] { return EntriesOf("/proc/self/task"); });
#endif
}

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
