#pragma once

#include <cstdio>
#include <string>

#include "PartSink.h"

// Writes the parts back to back into one output stream, without their
// lengths: a stream of JPEG pictures, say, that a video encoder reads. A
// part is held until it is kept, so that a part cut by a failure never
// reaches the output; a part larger than kHoldLimit goes out as it comes
// once it has grown that large. The body of a plain source goes out as it
// comes.
class PartStream : public PartSink {
public:
    static constexpr std::size_t kHoldLimit = 64 * 1024 * 1024;

    // name: how messages call the output.
    PartStream(std::FILE* output, std::string name);

    void Begin(bool passThrough, Time arrival) override;
    void Write(const char* bytes, std::size_t count) override;
    void End() override;
    int Keep() override;
    void Drop() override;
    bool SentSome() const override { return sent; }

private:
    void Send(const char* bytes, std::size_t count);

    std::FILE* output;
    std::string name;
    std::string held;
    bool passing = false;
    bool sent = false;
};
