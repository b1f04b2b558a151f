#include "PartStream.h"

#include <cstdio>
#include <stdexcept>

#include "GrabFile.h"

PartStream::PartStream(std::FILE* output_, std::string name_) : output(output_), name(std::move(name_)) {}

void PartStream::Begin(bool, Time) { sent = false; }

void PartStream::Write(const char* bytes, std::size_t count) {
    if (count == 0) return;
    GrabFile::Write(output, bytes, count, name);
    sent = true;
}

void PartStream::End() {}

int PartStream::Keep() {
    // A reader such as a video encoder gets every picture as soon as it is kept.
    if (std::fflush(output) != 0) throw std::runtime_error("cannot write " + name + ": " + GrabFile::LastError());
    sent = false;
    return 1;
}

void PartStream::Drop() { sent = false; }
