#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CameraConfig.h"
#include "FileNamer.h"
#include "FpsSink.h"
#include "FreeSpace.h"
#include "OutputFile.h"
#include "PartSink.h"
#include "Retention.h"
#include "SegmentWriter.h"
#include "WallClock.h"

// Where one camera's pictures go, put together from its settings:
//   - part files, named PREFIXNNNNNN.EXT as ever, or by a --name pattern;
//   - segment files (--segment, with -o PATTERN);
//   - one stream (-o FILE, - for standard output);
// with --fps in front, and for files the recorder's care: names that never
// replace a file, an earlier run's half-written files removed, retention
// (--keep, --max-size, --min-free) and a full disk waited out. Without the
// recorder's options, part files behave as they always did: numbered names
// replace what is there, and a full disk ends the run.
class Recording {
public:
    using Say = std::function<void(const std::string&)>;

    // What the command line says beside a camera's settings.
    struct Options {
        std::string prefix = "part-";  // of the numbered names
        bool utc = false;              // names and segments in UTC
        bool recorder = false;         // the recorder's care even without its options (--config)
    };

    // Why the settings cannot be recorded (options that exclude or need
    // each other, a pattern that names nothing), in the command line's
    // words; or an empty string.
    static std::string Check(const CameraConfig& camera, const Options& options);

    // Throws std::runtime_error (std::invalid_argument for a pattern).
    Recording(const CameraConfig& camera, const Options& options, WallClock& clock, FreeSpace& space, Say say);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    PartSink& Sink() { return *front; }
    // The retention of the files, where there is one (for the status).
    const Retention* Kept() const { return retention.get(); }
    // Closes the segment or the stream being written. Throws
    // std::runtime_error.
    void Close();

private:
    std::unique_ptr<FileNamer> namer;
    std::unique_ptr<Retention> retention;
    std::unique_ptr<OutputFile> output;
    std::unique_ptr<SegmentWriter> segments;
    std::unique_ptr<PartSink> sink;  // the part files or the stream
    std::unique_ptr<FpsSink> fps;
    PartSink* front = nullptr;
};
