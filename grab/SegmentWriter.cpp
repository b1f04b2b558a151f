/*
 * Holds each picture in memory until it is kept, then appends it to the open segment and flushes,
 * so that a failure cuts off at most the picture being written. Keep closes the segment when the
 * picture falls in another window, and asks Retention for room before opening the next one. Tick
 * closes it when its window has ended or Retention finds no room. Every close reports to
 * Retention: Finished with the final name, Abandoned for a file with no whole picture, and
 * DiskFull after a write that ran out of room.
 */
#include "SegmentWriter.h"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "CivilTime.h"
#include "GrabFile.h"

SegmentWriter::SegmentWriter(FileNamer& namer_, double seconds, Retention& retention_, WallClock& clock_)
    : namer(namer_),
      length(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds))),
      retention(retention_),
      clock(clock_) {
    namer.MakeFolder();
}

// Exceptions are swallowed because a destructor must not throw.
SegmentWriter::~SegmentWriter() {
    try {
        Close();
    } catch (...) {
    }
}

// Whatever was held from a part that was not kept is dropped here.
void SegmentWriter::Begin(bool, Time arrival_) {
    held.clear();
    arrival = arrival_;
}

void SegmentWriter::Write(const char* bytes, std::size_t count) {
    // For example, 60 MiB held plus a 5 MiB chunk goes over the limit and throws.
    if (held.size() + count > kHoldLimit)
        throw std::runtime_error("a part larger than 64 MiB cannot go into a segment");
    held.append(bytes, count);
}

int SegmentWriter::Keep() {
    if (held.empty()) return 0;
    // With 600-second segments, a picture at 10:09:59 falls in window 60 and one at 10:10:00 in
    // window 61, so the segment is closed.
    if (file != nullptr && !(WindowOf(arrival) == window)) Close();
    if (file == nullptr) {
        if (!retention.Room()) return 0;
        FileNamePattern::Fields first;
        first.arrival = arrival;
        // seq counts pictures over the whole run, starting at 1, not per segment.
        first.seq = saved + 1;
        first.ext = "mjpeg";
        try {
            Open(first);
        } catch (const GrabFile::NoRoom&) {
            retention.DiskFull();
            return 0;
        }
    }
    try {
        GrabFile::Write(file, held.data(), held.size(), tempName);
        // Whole pictures reach the disk one by one: what a failure cuts
        // off is at most the one being written.
        GrabFile::Flush(file, tempName);
    } catch (const GrabFile::NoRoom&) {
        // size has not grown yet, so cutting back trims exactly the picture whose write failed.
        CutBack();
        retention.DiskFull();
        return 0;
    }
    size += held.size();
    retention.Wrote(held.size());
    held.clear();
    ++saved;
    return 1;
}

int SegmentWriter::Tick() {
    const bool room = retention.Tick();
    // windowEnd was fixed when the segment was opened.
    if (file != nullptr && (!room || clock.Now() >= windowEnd)) Close();
    return 0;
}

void SegmentWriter::Close() {
    if (file == nullptr) return;
    std::FILE* closing = file;
    // The handle is cleared first, so that a throw leaves nothing dangling and a second Close does
    // nothing.
    file = nullptr;
    try {
        GrabFile::Close(closing, tempName);
    } catch (const GrabFile::NoRoom&) {
        CutBack();
        retention.DiskFull();
        return;
    }
    // A segment without a whole picture is removed instead of being renamed.
    if (size == 0) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        retention.Abandoned();
        return;
    }
    const std::filesystem::path final = namer.Final(fields);
    GrabFile::Rename(temp, final);
    retention.Finished(final);
    ++segments;
}

SegmentWriter::Window SegmentWriter::WindowOf(Time time) const {
    Window of;
    of.day = CivilTime::StartOfDay(time, namer.Pattern().Utc());
    // Duration division truncates: 10:25 is 37500 s after midnight, and 37500 / 600 gives window
    // 62.
    of.index = static_cast<long long>((time - of.day) / length);
    return of;
}

SegmentWriter::Time SegmentWriter::WindowEnd(const Window& of) const {
    const Time end = of.day + length * (of.index + 1);
    const Time nextDay = CivilTime::EndOfDay(of.day, namer.Pattern().Utc());
    // The end is capped at the next midnight. With 7-hour segments, windows start at 0, 7, 14 and
    // 21 hours, and the last one lasts 3 hours.
    return end < nextDay ? end : nextDay;
}

void SegmentWriter::Open(const FileNamePattern::Fields& first) {
    fields = first;
    window = WindowOf(first.arrival);
    windowEnd = WindowEnd(window);
    temp = namer.Temp(fields);
    tempName = temp.string();
    file = GrabFile::Create(temp);
    size = 0;
}

// A write failed for a full disk: the segment is cut back to its whole
// pictures and closed under its final name (or removed, when it has none).
void SegmentWriter::CutBack() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    std::error_code error;
    // The file is truncated to its whole pictures; if that fails, the file is removed as if it
    // were empty.
    std::filesystem::resize_file(temp, size, error);
    if (error || size == 0) {
        std::filesystem::remove(temp, error);
        retention.Abandoned();
        return;
    }
    const std::filesystem::path final = namer.Final(fields);
    try {
        GrabFile::Rename(temp, final);
        retention.Finished(final);
        ++segments;
    } catch (const std::exception&) {
        // A segment that cannot be renamed is removed and its bytes no longer count.
        std::filesystem::remove(temp, error);
        retention.Abandoned();
    }
}
