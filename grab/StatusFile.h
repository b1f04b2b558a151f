#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WallClock.h"

// The state of a run's cameras for other programs (--status FILE): a JSON
// document, replaced as a whole at most once a second. It is written under
// a temporary name beside the file and renamed over it, so that a reader
// never finds half of one.
//
//     {"updated": "2024-05-01T10:15:00.250Z",
//      "cameras": {"front": {"state": "recording", "parts": 1200,
//        "bytes": 98304000, "last_picture": "2024-05-01T10:14:59.960Z",
//        "reconnects": 1, "last_error": "the stream broke off after 3 parts"}}}
//
// Times are UTC; last_picture and last_error are null until there is one.
class StatusFile {
public:
    struct Camera {
        std::string name;
        std::string state;  // connecting, recording, no room, waiting, done, stopped, failed
        std::uint64_t parts = 0;
        std::uint64_t bytes = 0;
        std::optional<WallClock::Time> lastPicture;
        std::uint64_t reconnects = 0;
        std::string lastError;
    };
    using Say = std::function<void(const std::string&)>;
    static constexpr std::chrono::seconds kInterval{1};

    // A failure to write the file is said once (until a write succeeds
    // again): the recording goes on without it.
    StatusFile(std::filesystem::path path, WallClock& clock, Say say);

    // Writes the document when kInterval has passed since the last write,
    // or at once when `now`.
    void Update(const std::vector<Camera>& cameras, bool now = false);

    static std::string Json(const std::vector<Camera>& cameras, WallClock::Time updated);

private:
    std::filesystem::path path;
    WallClock& clock;
    Say say;
    std::optional<WallClock::Time> lastWrite;
    bool failing = false;
};
