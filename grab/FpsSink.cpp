/*
 * Sends a plain body straight to the sink behind and holds each multipart part whole in memory
 * until FpsGate says its step is over. Begin picks the mode; Write forwards or gathers; Keep
 * offers the gathered part to the gate and first releases the held one when its step has ended;
 * Tick releases it on time.
 */
#include "FpsSink.h"

#include <stdexcept>

FpsSink::FpsSink(PartSink& next_, double fps, WallClock& clock_) : next(next_), gate(fps), clock(clock_) {}

void FpsSink::Begin(bool passThrough, Time arrival) {
    passing = passThrough;
    incoming.clear();
    incomingArrival = arrival;
    if (passing) next.Begin(true, arrival);
}

void FpsSink::Write(const char* bytes, std::size_t count) {
    if (passing) {
        next.Write(bytes, count);
        return;
    }
    // The sizes are added before the check, so a part of exactly kHoldLimit bytes still fits and
    // one byte more throws.
    if (incoming.size() + count > kHoldLimit)
        throw std::runtime_error("a part larger than 64 MiB cannot be held back for --fps");
    incoming.append(bytes, count);
}

void FpsSink::End() {
    if (passing) next.End();
}

int FpsSink::Keep() {
    if (passing) {
        passing = false;
        return next.Keep();
    }
    // Release must run before the swap: it sends and then empties `held`, which the new part fills
    // next.
    const int saved = gate.Offer(incomingArrival) ? Release() : 0;
    held.swap(incoming);
    heldArrival = incomingArrival;
    incoming.clear();
    return saved;
}

void FpsSink::Drop() {
    if (passing) next.Drop();
    passing = false;
    incoming.clear();
}

int FpsSink::Tick() {
    // Not while a plain body is going through to the sink.
    const int saved = !passing && gate.Due(clock.Now()) ? Release() : 0;
    return saved + next.Tick();
}

int FpsSink::Release() {
    next.Begin(false, heldArrival);
    next.Write(held.data(), held.size());
    next.End();
    const int saved = next.Keep();
    held.clear();
    return saved;
}
