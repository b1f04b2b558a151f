#include "http/BRHTTPLengthDecoder.h"

#include "net/BRDataBuffer.h"

BRHTTPDecode BRHTTPLengthDecoder::Decode(BRDataBuffer& buffer, uint32_t& raw) {
    const bool withHeader = first;
    first = false;
    uint32_t n = raw;
    raw = 0;
    if (n > remaining) {
        // Surplus that came with the header is dropped; a later receive that
        // brings more than the body has left is not this response at all.
        buffer.Truncate(buffer.Size() - (withHeader ? n - remaining : n));
        if (!withHeader) return BRHTTPDecode::Bad;
        n = remaining;
    }
    remaining -= n;
    return remaining == 0 ? BRHTTPDecode::Done : BRHTTPDecode::NeedMore;
}

uint32_t BRHTTPLengthDecoder::Took(uint32_t n, BRHTTPDecode& result) {
    // More than the body has left: none of it is this response's.
    if (n > remaining) {
        result = BRHTTPDecode::Bad;
        return 0;
    }
    remaining -= n;
    result = remaining == 0 ? BRHTTPDecode::Done : BRHTTPDecode::NeedMore;
    return n;
}

// A body cut short is never complete.
BRHTTPDecode BRHTTPLengthDecoder::Finish(uint32_t) {
    return remaining == 0 ? BRHTTPDecode::Done : BRHTTPDecode::Bad;
}
