#pragma once

#include <cstddef>
#include <cstdint>

// Cuts the bytes of a multipart source, as GetData delivers them (every part
// preceded by its length, 4 bytes, least significant first), back into
// parts. The bytes may come in pieces of any size; the receiver hears when
// the first byte of a part's length comes, where the part starts (its
// length), its bytes, and where it ends. A part of length 0 starts and ends
// at once.
class PartCutter {
public:
    class Receiver {
    public:
        virtual ~Receiver() = default;
        virtual void RecordComes() = 0;
        virtual void PartStarts(std::uint32_t length) = 0;
        virtual void PartBytes(const char* bytes, std::size_t count) = 0;
        virtual void PartEnds() = 0;
    };

    void Feed(const char* bytes, std::size_t count, Receiver& receiver);
    // A new stream: whatever was cut short is forgotten.
    void Reset();

private:
    enum class State { Length, Content };

    State state = State::Length;
    unsigned char length[4] = {};
    std::size_t lengthHeld = 0;
    std::uint32_t remaining = 0;  // Content: bytes of the part still to come
};
