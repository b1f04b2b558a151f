/*
 * All received bytes count as body, none left undecoded; only the close completes it.
 */
#include "http/BRHTTPCloseDecoder.h"

BRHTTPDecode BRHTTPCloseDecoder::Decode(BRDataBuffer&, uint32_t& raw) {
    raw = 0;
    return BRHTTPDecode::NeedMore;
}

BRHTTPDecode BRHTTPCloseDecoder::Finish(uint32_t) { return BRHTTPDecode::Done; }
