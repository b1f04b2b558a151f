#pragma once

#include <cstddef>

// Where whole parts go: numbered files, or one output stream. One part at a
// time: Begin, its bytes, End once all of them came; then Keep saves it, or
// Drop forgets it (also a part that never reached End).
class PartSink {
public:
    virtual ~PartSink() = default;
    // passThrough: the bytes may go out as they come (the body of a plain
    // source read into one stream), instead of waiting for Keep.
    virtual void Begin(bool passThrough) = 0;
    virtual void Write(const char* bytes, std::size_t count) = 0;
    virtual void End() = 0;
    virtual void Keep() = 0;
    virtual void Drop() = 0;
    // Whether bytes of the current part went out already and cannot be
    // taken back.
    virtual bool SentSome() const = 0;
};
