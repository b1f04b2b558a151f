#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "FileNamer.h"
#include "FreeSpace.h"
#include "WallClock.h"

// What a recording keeps of its own files: those its pattern names under
// its folder, never anything else. The oldest go first (by modification
// time) when they are older than `keep`, when the files together hold more
// than `maxSize` (bytes are counted as they are written, and the oldest
// deleted at once, so the folder stays within maxSize and one file), or
// while the file system has less than `minFree` free. A folder of the
// pattern's that such a deletion leaves empty goes too.
//
// When no room can be made (nothing of the recording is left to delete, or
// a write failed for a full disk), it says so once, and no file is begun
// until there is room again; then it says that too.
class Retention {
public:
    struct Rules {
        double keep = 0;            // seconds; 0: no age limit
        std::uint64_t maxSize = 0;  // bytes; 0: no limit
        std::uint64_t minFree = 0;  // bytes; 0: no limit
    };
    // Free space and age are looked at again at least this often.
    static constexpr std::chrono::seconds kCheckInterval{10};
    // After a write failed for a full disk, the free space that lets files
    // be begun again.
    static constexpr std::uint64_t kResumeRoom = 1024 * 1024;

    using Say = std::function<void(const std::string&)>;

    Retention(const FileNamer& namer, Rules rules, WallClock& clock, FreeSpace& space, Say say);

    // Finds the recording's files already in the folder and applies the
    // rules to them.
    void Start();
    // Before a file is begun: the rules applied. False when there is no
    // room for it.
    bool Room();
    // Bytes went into the file being written.
    void Wrote(std::uint64_t bytes);
    // The file being written is whole, under this name.
    void Finished(const std::filesystem::path& file);
    // The file being written was removed: its bytes no longer count.
    void Abandoned();
    // A write failed for a full disk: no file is begun until there is room.
    void DiskFull();
    // Called often: every kCheckInterval the rules are applied again. False
    // when there is no room now (a file being written should be closed).
    bool Tick();

    // Bytes of the recording's files, the one being written included.
    std::uint64_t Bytes() const { return stored + current; }
    std::size_t Files() const { return files.size(); }
    bool Full() const { return full; }

private:
    struct File {
        std::filesystem::path path;
        WallClock::Time modified;
        std::uint64_t size;
    };

    bool Check();
    void DeleteOldest();
    void Announce(const std::string& reason);
    void Resume();

    const FileNamer& namer;
    Rules rules;
    WallClock& clock;
    FreeSpace& space;
    Say say;
    std::deque<File> files;  // oldest first
    std::uint64_t stored = 0;
    std::uint64_t current = 0;  // of the file being written
    bool full = false;          // no room, and said so
    bool writeFailed = false;   // a write failed for a full disk, and no file was finished since
    WallClock::Time failedAt;
    std::uint64_t freeAtFailure = 0;
    WallClock::Time lastCheck;
};
