#pragma once

#include <cstdint>

class BRDataBuffer;

// What feeding a decoder came to.
enum class BRHTTPDecode {
    NeedMore,  // everything usable was taken; more input is needed
    Done,      // the decoder has reached its end; any input after it is not its own
    Bad,       // the input breaks the framing; nothing more can be decoded
};

// How a response body is delimited: a Content-Length, chunked transfer
// coding, or the close of the connection. A decoder works in place, in the
// buffer the bytes were received into: the bytes it has not seen yet are at
// the end; body bytes stay where they are or move down over the framing it
// removes (chunk-size lines, line ends), so that the body's bytes follow one
// another in the buffer without being copied anywhere else.
class BRHTTPDecoder {
public:
    virtual ~BRHTTPDecoder() = default;

    // The last `raw` bytes of `buffer` are new. Decodes them in place and
    // truncates the buffer by the framing removed; on return `raw` counts
    // the bytes at the end left undecoded (the start of a framing line still
    // coming, or, once Done, what followed the body). The bytes before them
    // are body bytes.
    virtual BRHTTPDecode Decode(BRDataBuffer& buffer, uint32_t& raw) = 0;

    // No more input will come after the `raw` undecoded bytes. Done when the
    // body is complete.
    virtual BRHTTPDecode Finish(uint32_t raw) = 0;

    // Whether Done means the sender marked the end (a length, a last chunk)
    // rather than merely stopped sending.
    virtual bool EndsExplicitly() const { return true; }

    // Whether the decoder hands on its input unchanged.
    virtual bool PassesThrough() const { return false; }

    // Bytes still due in the current unit (the body, a chunk); 0 where the
    // decoder cannot know.
    virtual uint32_t Remaining() const { return 0; }

    // How many of the next bytes are body bytes the decoder leaves where they
    // are received (the rest of a length, of a chunk's data); 0 when it must
    // see them first. A receive of no more than that needs nothing moved.
    virtual uint32_t Straight() const { return 0; }

    // Whether a body of this framing may be received straight into the
    // caller's memory: its bytes need no decoding (Took accounts for them).
    virtual bool Unframed() const { return false; }
    // Reports n bytes received straight into the caller's memory: returns how
    // many of them are body (the rest are not this response's), and sets
    // `result` as Decode would.
    virtual uint32_t Took(uint32_t n, BRHTTPDecode& result) {
        (void)n;
        result = BRHTTPDecode::Bad;
        return 0;
    }
};
