#pragma once

// A clock that the test sets, and a disk of a given size whose free space
// is what the files under one folder leave of it.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "FreeSpace.h"
#include "WallClock.h"

namespace grabtest {

class FakeClock : public WallClock {
public:
    // Starts at the system's time, so that the file times the test sets
    // and this clock agree.
    FakeClock() : now(std::chrono::system_clock::now()) {}
    Time Now() const override { return now; }
    void Advance(double seconds) {
        now += std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
    }
    Time now;
};

// 2024-03-05 07:08:09.045 UTC, a Tuesday.
inline WallClock::Time Moment(double plusSeconds = 0) {
    return WallClock::Time(std::chrono::milliseconds(1709622489045LL)) +
           std::chrono::duration_cast<WallClock::Time::duration>(std::chrono::duration<double>(plusSeconds));
}

class FakeDisk : public FreeSpace {
public:
    FakeDisk(std::filesystem::path folder_, std::uint64_t capacity_) : folder(std::move(folder_)), capacity(capacity_) {}
    std::optional<std::uint64_t> Available(const std::filesystem::path&) const override {
        ++asked;
        std::uint64_t used = 0;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_regular_file()) used += it->file_size();
        return used >= capacity ? 0 : capacity - used;
    }
    std::filesystem::path folder;
    std::uint64_t capacity;
    mutable int asked = 0;
};

// Every file under the folder, its path relative to it with '/', sorted.
inline std::vector<std::string> FilesUnder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = std::filesystem::relative(it->path(), folder).generic_string();
        names.push_back(it->is_directory() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace grabtest
