#include "Retention.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Size(std::uint64_t bytes) {
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.3g %s", value, units[unit]);
    return text;
}

// A file's modification time on the system clock: file times have a clock
// of their own, whose distance to the system clock is taken once.
WallClock::Time SystemTime(fs::file_time_type time) {
    const auto fileNow = fs::file_time_type::clock::now();
    const auto systemNow = std::chrono::system_clock::now();
    return systemNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(time - fileNow);
}

}  // namespace

Retention::Retention(const FileNamer& namer_, Rules rules_, WallClock& clock_, FreeSpace& space_, Say say_)
    : namer(namer_), rules(rules_), clock(clock_), space(space_), say(std::move(say_)) {}

void Retention::Start() {
    std::vector<File> found;
    namer.ForEachFile([&](const fs::directory_entry& entry) {
        std::error_code sizeError;
        std::error_code timeError;
        const std::uint64_t size = entry.file_size(sizeError);
        const fs::file_time_type modified = entry.last_write_time(timeError);
        if (!sizeError && !timeError) found.push_back({entry.path(), SystemTime(modified), size});
    });
    std::sort(found.begin(), found.end(), [](const File& a, const File& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    for (File& file : found) {
        stored += file.size;
        files.push_back(std::move(file));
    }
    if (!Check()) Announce("");
}

bool Retention::Room() {
    bool room = Check();
    if (room && writeFailed) {
        // Tried again once the disk shows room, or after a while: a quota
        // that is used up shows no less free space.
        const std::optional<std::uint64_t> available = space.Available(namer.Folder());
        room = (available && *available >= freeAtFailure + kResumeRoom) || clock.Now() - failedAt >= kCheckInterval;
        if (room) failedAt = clock.Now();
    }
    if (!room)
        Announce("");
    else if (full && !writeFailed)
        Resume();
    return room;
}

void Retention::Wrote(std::uint64_t bytes) {
    current += bytes;
    if (rules.maxSize == 0) return;
    while (!files.empty() && Bytes() > rules.maxSize) DeleteOldest();
}

void Retention::Finished(const fs::path& file) {
    files.push_back({file, clock.Now(), current});
    stored += current;
    current = 0;
    // A whole file after a write that failed for a full disk: writes go
    // through again. (One closed while min-free is short proves nothing.)
    if (full && writeFailed) Resume();
    writeFailed = false;
}

void Retention::Abandoned() { current = 0; }

void Retention::DiskFull() {
    writeFailed = true;
    failedAt = clock.Now();
    freeAtFailure = space.Available(namer.Folder()).value_or(0);
    Announce("the disk of " + namer.Folder().string() + " is full");
}

bool Retention::Tick() {
    const WallClock::Time now = clock.Now();
    if (now - lastCheck < kCheckInterval && now >= lastCheck) return !full;
    const bool room = Check();
    if (!room) Announce("");
    return room;
}

// Applies the rules; whether the free space is at least minFree.
bool Retention::Check() {
    const WallClock::Time now = clock.Now();
    lastCheck = now;
    if (rules.keep > 0) {
        const auto oldest =
            now - std::chrono::duration_cast<WallClock::Time::duration>(std::chrono::duration<double>(rules.keep));
        while (!files.empty() && files.front().modified <= oldest) DeleteOldest();
    }
    if (rules.maxSize > 0)
        while (!files.empty() && Bytes() > rules.maxSize) DeleteOldest();
    if (rules.minFree == 0) return true;
    std::optional<std::uint64_t> available = space.Available(namer.Folder());
    while (available && *available < rules.minFree && !files.empty()) {
        DeleteOldest();
        available = space.Available(namer.Folder());
    }
    return !available || *available >= rules.minFree;
}

void Retention::DeleteOldest() {
    const File oldest = files.front();
    files.pop_front();
    stored -= std::min(stored, oldest.size);
    std::error_code error;
    fs::remove(oldest.path, error);
    // Up through the folders the pattern made, while they are empty; never
    // the recording's folder itself.
    for (fs::path folder = oldest.path.parent_path(); folder != namer.Folder() && folder.has_relative_path();
         folder = folder.parent_path()) {
        const std::string relative = folder.lexically_relative(namer.Folder()).generic_string();
        if (relative.empty() || relative.rfind("..", 0) == 0 || !namer.Pattern().MatchesFolder(relative)) break;
        if (!fs::is_empty(folder, error) || error || !fs::remove(folder, error)) break;
    }
}

// Says once per spell without room why nothing is saved.
void Retention::Announce(const std::string& reason) {
    if (full) return;
    full = true;
    const std::string why = !reason.empty()
                                ? reason
                                : "less than " + Size(rules.minFree) + " is free on the disk of " +
                                      namer.Folder().string() + " and nothing of this recording is left to delete";
    say(why + ": pictures are not saved until there is room");
}

void Retention::Resume() {
    full = false;
    say("there is room on the disk of " + namer.Folder().string() + " again: pictures are saved again");
}
