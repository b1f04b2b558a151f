#pragma once

#include <cstddef>
#include <cstdint>

#include "PartSink.h"
#include "WallClock.h"

// Hands the parts of a source to the sink, as the reading interface gives
// them: only whole parts, so each one is saved as it comes. The body of a
// plain source larger than the library's largest part comes in pieces: they
// go to the sink as one part, passed through as they come, saved at the
// last piece; a failure before it drops what came.
class PartRecorder {
public:
    // limit: the number of parts to save (0: no limit). The clock says when
    // a part was saved.
    PartRecorder(PartSink& sink, std::uint64_t limit, WallClock& clock = WallClock::System());

    // A whole part (or a piece of a plain body: `piece`, and `last` at its
    // end), which arrived at `arrival`.
    void Take(const unsigned char* bytes, std::size_t count, PartSink::Time arrival, bool piece, bool last);
    // The source failed, or the run stops: a plain body cut short goes.
    void Abandon();
    // Between reads: lets the sink do what is due.
    void Tick();

    bool Done() const { return limit != 0 && saved >= limit; }
    std::uint64_t Saved() const { return saved; }
    std::uint64_t Bytes() const { return bytes; }
    // When the last part was saved (the epoch: none yet).
    WallClock::Time LastSaved() const { return lastSaved; }
    // Bytes of a plain body went out as they came: reading it again would
    // repeat them.
    bool SentPlainBytes() const { return open && sink.SentSome(); }

private:
    void Count(int parts);

    PartSink& sink;
    std::uint64_t limit;
    WallClock& clock;
    WallClock::Time lastSaved;
    std::uint64_t saved = 0;
    std::uint64_t bytes = 0;
    bool open = false;  // pieces of a plain body are arriving
};
