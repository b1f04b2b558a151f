#include "PartRecorder.h"

PartRecorder::PartRecorder(PartSink& sink_, std::uint64_t limit_, WallClock& clock_)
    : sink(sink_), limit(limit_), clock(clock_) {}

void PartRecorder::Take(const unsigned char* data, std::size_t count, PartSink::Time arrival, bool piece, bool last) {
    if (Done() || count == 0) return;
    if (!open) sink.Begin(piece, arrival);
    open = piece && !last;
    sink.Write(reinterpret_cast<const char*>(data), count);
    bytes += count;
    if (open) return;
    sink.End();
    Count(sink.Keep());
}

void PartRecorder::Tick() { Count(sink.Tick()); }

void PartRecorder::Abandon() {
    if (open) sink.Drop();
    open = false;
}

void PartRecorder::Count(int parts) {
    if (parts <= 0) return;
    saved += static_cast<std::uint64_t>(parts);
    lastSaved = clock.Now();
}
