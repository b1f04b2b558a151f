#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// The free space of a file system, as the recorder's retention asks for it
// before each file and every few seconds. A reference, so that a test can
// play a disk that fills up.
class FreeSpace {
public:
    virtual ~FreeSpace() = default;
    // Bytes this program may still write on the file system that holds
    // `folder`; nothing when it cannot be told.
    virtual std::optional<std::uint64_t> Available(const std::filesystem::path& folder) const = 0;

    // The system's answer: statvfs on POSIX systems, GetDiskFreeSpaceExW on
    // Windows (through std::filesystem::space, which uses them).
    static FreeSpace& System();
};
