#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FileNamer.h"
#include "PartSink.h"
#include "Retention.h"
#include "WallClock.h"

// Writes the pictures back to back into segment files (--segment with -o
// PATTERN): a stream of JPEG pictures that video tools read as MJPEG. A new
// segment starts at each multiple of the segment's length counted from
// midnight (local, or UTC with --utc): with 10 minutes, at :00, :10 ... and
// always at midnight. A segment is named after its first picture ({seq} its
// number in the run, {ext} "mjpeg"), written under its temporary name and
// renamed when it is closed: when its time is up, when the run ends, or when
// the disk fills. A picture is held until it is kept, so that no cut picture
// reaches a segment; a write that fails for a full disk is cut back off.
class SegmentWriter : public PartSink {
public:
    // A part larger than this is not held: not a picture.
    static constexpr std::size_t kHoldLimit = 64 * 1024 * 1024;

    // seconds: the segment's length, above 0 and at most a day.
    SegmentWriter(FileNamer& namer, double seconds, Retention& retention, WallClock& clock);
    ~SegmentWriter() override;
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    void Begin(bool passThrough, Time arrival) override;
    void Write(const char* bytes, std::size_t count) override;
    void End() override {}
    int Keep() override;
    void Drop() override { held.clear(); }
    bool SentSome() const override { return false; }
    int Tick() override;

    // Closes the segment being written, renamed to its final name. Throws
    // std::runtime_error.
    void Close();
    // How many segments were closed with pictures in them.
    std::uint64_t Segments() const { return segments; }

private:
    // The step of segments a time falls in: its day's midnight, and the
    // count of segment lengths from there.
    struct Window {
        Time day;
        long long index = -1;
        bool operator==(const Window& other) const { return day == other.day && index == other.index; }
    };
    Window WindowOf(Time time) const;
    Time WindowEnd(const Window& window) const;
    void Open(const FileNamePattern::Fields& fields);
    void CutBack();

    FileNamer& namer;
    std::chrono::system_clock::duration length;
    Retention& retention;
    WallClock& clock;
    std::string held;
    Time arrival;
    std::uint64_t saved = 0;  // pictures saved in this run: {seq}
    std::uint64_t segments = 0;
    // The segment being written.
    std::FILE* file = nullptr;
    std::filesystem::path temp;
    std::string tempName;
    FileNamePattern::Fields fields;
    Window window;
    Time windowEnd;
    std::uint64_t size = 0;  // bytes of whole pictures in it
};
