/*
 * Sends parts into one output, holding each one in memory until Keep so that a dropped part never
 * reaches it. Send marks bytes as sent, so SentSome can tell the recorder they cannot be taken
 * back.
 */
#include "PartStream.h"

#include <cstdio>
#include <stdexcept>

#include "GrabFile.h"

PartStream::PartStream(std::FILE* output_, std::string name_) : output(output_), name(std::move(name_)) {}

void PartStream::Begin(bool passThrough, Time) {
    held.clear();
    passing = passThrough;
    sent = false;
}

void PartStream::Write(const char* bytes, std::size_t count) {
    // With 60 MiB held and 8 MiB arriving, 68 MiB passes the limit: the 60 go out, then the 8, and
    // the rest of the part follows as it comes.
    if (!passing && held.size() + count > kHoldLimit) {
        Send(held.data(), held.size());
        held.clear();
        held.shrink_to_fit();
        passing = true;
    }
    if (passing)
        Send(bytes, count);
    else
        held.append(bytes, count);
}

void PartStream::End() {}

int PartStream::Keep() {
    Send(held.data(), held.size());
    held.clear();
    // A reader such as a video encoder gets every picture as soon as it is kept.
    if (std::fflush(output) != 0) throw std::runtime_error("cannot write " + name + ": " + GrabFile::LastError());
    passing = false;
    sent = false;
    return 1;
}

void PartStream::Drop() {
    held.clear();
    passing = false;
    sent = false;
}

void PartStream::Send(const char* bytes, std::size_t count) {
    if (count == 0) return;
    GrabFile::Write(output, bytes, count, name);
    sent = true;
}
