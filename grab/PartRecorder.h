#pragma once

#include <cstddef>
#include <cstdint>

#include "PartCutter.h"
#include "PartSink.h"
#include "WallClock.h"

// Decides which parts of a source are saved, and when.
//
// A multipart part that has all its bytes is not saved at once: when a
// stream breaks off, the library hands out the part it was holding (one
// whose header gave no length) with the bytes that came, so a picture cut
// by a failure can look whole. It is saved once the stream is known to have
// gone on past it: the next part's first byte comes, a read of the live stream finds
// nothing more, or the stream ends properly. A failure, a stop or a new
// connection drops it, with any part still arriving.
//
// A part of length 0 carries nothing: it is neither saved nor counted. The
// body of a plain source is saved as one part when the source ends.
class PartRecorder : private PartCutter::Receiver {
public:
    // limit: the number of parts to save (0: no limit). The clock stamps
    // each part's arrival.
    PartRecorder(PartSink& sink, std::uint64_t limit, WallClock& clock = WallClock::System());

    void Multipart(const char* bytes, std::size_t count);
    void Plain(const char* bytes, std::size_t count);
    // A read of a multipart stream delivered nothing: the stream is alive.
    void StreamGoesOn();
    // The source ended with everything delivered.
    void SourceEnded();
    // The source failed, or the run stops: unsaved parts go, and the next
    // bytes belong to a new source.
    void Abandon();
    // Between reads: lets the sink do what is due.
    void Tick();

    bool Done() const { return limit != 0 && saved >= limit; }
    std::uint64_t Saved() const { return saved; }
    std::uint64_t Bytes() const { return bytes; }
    // When the last part was saved (the epoch: none yet).
    WallClock::Time LastSaved() const { return lastSaved; }
    bool Multipart() const { return multipart; }
    // Bytes of a plain body went out as they came: reading it again would
    // repeat them.
    bool SentPlainBytes() const { return !multipart && sink.SentSome(); }

private:
    void RecordComes() override;
    void PartStarts(std::uint32_t length) override;
    void PartBytes(const char* data, std::size_t count) override;
    void PartEnds() override;
    void KeepPending();
    void Count(int parts);

    PartSink& sink;
    std::uint64_t limit;
    WallClock& clock;
    WallClock::Time lastSaved;
    PartCutter cutter;
    std::uint64_t saved = 0;
    std::uint64_t bytes = 0;
    bool multipart = false;
    bool open = false;     // a part is arriving
    bool pending = false;  // a whole part waits to be saved
};
