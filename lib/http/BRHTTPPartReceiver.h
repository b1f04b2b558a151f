#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where a read step hands the parts of a multipart stream when its caller
// takes whole parts (the reading interface) instead of a byte stream with a
// length before each part. Only parts whose end is certain arrive: one cut
// by the end of the stream never does.
class BRHTTPPartReceiver {
public:
    // What the part's header said.
    struct Meta {
        // Its header block, as received. The receiver may take the string
        // (swap it with one of its own, whose storage the decoder then uses
        // for the next part's header): it is not needed after this call.
        std::string* header;
        std::string_view contentType;  // its Content-Type, empty if none
    };

    virtual ~BRHTTPPartReceiver() = default;

    // A whole part, lying in the reader's buffer: the bytes stay where they
    // are until the next read step of the source. Never empty.
    virtual void Whole(const char* bytes, uint32_t size, const Meta& meta) = 0;

    // A part too large to be held whole before it is handed out arrives in
    // pieces, its length first: Begin (false refuses it: the stream goes no
    // further), then Bytes until `size` bytes came, then End.
    virtual bool Begin(uint32_t size, const Meta& meta) = 0;
    virtual void Bytes(const char* bytes, uint32_t size) = 0;
    virtual void End() = 0;
};
