/*
 * Cuts a byte stream into records, each a four-byte little-endian length and then that many bytes,
 * telling a Receiver as it goes. Feed takes any slice of the stream; state, length bytes held and
 * bytes remaining carry over between calls, and Reset starts over at a record's first byte.
 */
#include "PartCutter.h"

#include <algorithm>

void PartCutter::Feed(const char* bytes, std::size_t count, Receiver& receiver) {
    while (count > 0) {
        switch (state) {
            case State::Length: {
                // RecordComes is told at the first length byte, before the length is known.
                if (lengthHeld == 0) receiver.RecordComes();
                length[lengthHeld++] = static_cast<unsigned char>(*bytes++);
                --count;
                if (lengthHeld < sizeof length) break;
                lengthHeld = 0;
                // Bytes 10 00 00 00 give a length of 16.
                remaining = std::uint32_t{length[0]} | std::uint32_t{length[1]} << 8 | std::uint32_t{length[2]} << 16 |
                            std::uint32_t{length[3]} << 24;
                receiver.PartStarts(remaining);
                // A zero length ends the part at once, with no PartBytes call.
                if (remaining == 0)
                    receiver.PartEnds();
                else
                    state = State::Content;
                break;
            }
            case State::Content: {
                // No more than the part still needs is taken, so the next record's length bytes in
                // the same slice are read on the next pass.
                const std::size_t take = std::min<std::size_t>(count, remaining);
                receiver.PartBytes(bytes, take);
                bytes += take;
                count -= take;
                remaining -= static_cast<std::uint32_t>(take);
                if (remaining == 0) {
                    state = State::Length;
                    receiver.PartEnds();
                }
                break;
            }
        }
    }
}

void PartCutter::Reset() {
    state = State::Length;
    lengthHeld = 0;
    remaining = 0;
}
