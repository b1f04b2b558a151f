/*
 * Turns source bytes into sink calls. Multipart bytes go through the PartCutter, whose callbacks
 * begin, fill and end parts; a plain body becomes one pass-through part. An ended part stays
 * pending and is kept only on a sign that the stream went on. Abandon drops it, along with any
 * part still arriving.
 */
#include "PartRecorder.h"

PartRecorder::PartRecorder(PartSink& sink_, std::uint64_t limit_, WallClock& clock_)
    : sink(sink_), limit(limit_), clock(clock_) {}

void PartRecorder::Multipart(const char* data, std::size_t count) {
    multipart = true;
    cutter.Feed(data, count, *this);
}

void PartRecorder::Plain(const char* data, std::size_t count) {
    multipart = false;
    // Once the limit is reached, no further part is begun.
    if (Done() || count == 0) return;
    if (!open) {
        sink.Begin(true, clock.Now());
        open = true;
    }
    sink.Write(data, count);
    bytes += count;
}

void PartRecorder::StreamGoesOn() { KeepPending(); }

void PartRecorder::Tick() { Count(sink.Tick()); }

void PartRecorder::SourceEnded() {
    KeepPending();
    if (open && !multipart) {
        // A plain body is whole when its source ends.
        sink.End();
        open = false;
        pending = true;
        KeepPending();
    }
    // Drops a multipart part still arriving and resets the cutter for the next source.
    Abandon();
}

void PartRecorder::Abandon() {
    if (open || pending) sink.Drop();
    open = false;
    pending = false;
    cutter.Reset();
}

// The stream went on past the part before.
void PartRecorder::RecordComes() { KeepPending(); }

void PartRecorder::PartStarts(std::uint32_t length) {
    // A part of length 0 opens nothing, so its PartBytes and PartEnds do nothing.
    if (Done() || length == 0) return;
    sink.Begin(false, clock.Now());
    open = true;
}

void PartRecorder::PartBytes(const char* data, std::size_t count) {
    if (!open) return;
    sink.Write(data, count);
    bytes += count;
}

void PartRecorder::PartEnds() {
    if (!open) return;
    sink.End();
    open = false;
    pending = true;
}

void PartRecorder::KeepPending() {
    if (!pending) return;
    const int parts = sink.Keep();
    // Cleared only after Keep returns, so a part whose Keep throws stays pending.
    pending = false;
    Count(parts);
}

void PartRecorder::Count(int parts) {
    // A Keep that saved nothing leaves both the count and the time untouched.
    if (parts <= 0) return;
    saved += static_cast<std::uint64_t>(parts);
    lastSaved = clock.Now();
}
