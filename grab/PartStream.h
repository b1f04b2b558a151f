#pragma once

#include <cstdio>
#include <string>

#include "PartSink.h"

// Writes the parts back to back into one output stream, without their
// lengths: a stream of JPEG pictures, say, that a video encoder reads. Only
// whole parts reach it, so each goes out as it comes and is flushed when it
// is kept; the pieces of a large plain body go out as they come.
class PartStream : public PartSink {
public:
    // name: how messages call the output.
    PartStream(std::FILE* output, std::string name);

    void Begin(bool passThrough, Time arrival) override;
    void Write(const char* bytes, std::size_t count) override;
    void End() override;
    int Keep() override;
    void Drop() override;
    bool SentSome() const override { return sent; }

private:
    std::FILE* output;
    std::string name;
    bool sent = false;
};
