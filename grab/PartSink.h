#pragma once

#include <chrono>
#include <cstddef>

// Where whole parts go: numbered files, or one output stream. One part at a
// time: Begin, its bytes, End once all of them came; then Keep saves it, or
// Drop forgets it (also a part that never reached End).
class PartSink {
public:
    using Time = std::chrono::system_clock::time_point;

    virtual ~PartSink() = default;
    // passThrough: the bytes may go out as they come (the body of a plain
    // source read into one stream), instead of waiting for Keep. arrival:
    // when the part's first byte came, the time its file is named after.
    virtual void Begin(bool passThrough, Time arrival) = 0;
    virtual void Write(const char* bytes, std::size_t count) = 0;
    virtual void End() = 0;
    // How many parts this saved: 1; 0 when the part was not saved (no room
    // on the disk) or is held back. A sink that holds parts back may save
    // an earlier one here instead.
    virtual int Keep() = 0;
    virtual void Drop() = 0;
    // Whether bytes of the current part went out already and cannot be
    // taken back.
    virtual bool SentSome() const = 0;
    // Called between reads, a few times a second while the run goes on: a
    // sink whose work depends on the time (closing a segment, saving a part
    // held back, checking the free space) does it here. How many parts this
    // saved.
    virtual int Tick() { return 0; }
};
