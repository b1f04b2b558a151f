#pragma once

#include <cstdint>

class BRDataBuffer;

// Where a read step puts the body bytes it hands out: first the memory the
// caller offers in this call (its room, BRReadRoom), as far as it reaches,
// then, where the step may, a buffer of the library's (the handle's, or the
// one that counts a skipped body). Bytes put into the caller's memory are
// copied once, from where they were received; bytes the output has no room
// for stay where they are, for a later read.
class BRHTTPOutput {
public:
    // room: the caller's memory (null: none) and how many bytes it takes;
    // overflow: where bytes go once the room is full (null: nowhere).
    BRHTTPOutput(char* room, uint32_t roomSize, BRDataBuffer* overflow);

    // Takes as many of the bytes as it has room for; returns that number.
    uint32_t Put(const char* bytes, uint32_t count);
    // How many more bytes it takes (UINT32_MAX with an overflow buffer).
    uint32_t Space() const;
    // From now on, bytes beyond the room go to `buffer`: the body has ended,
    // and nothing may stay behind.
    void OverflowTo(BRDataBuffer* buffer) { overflow = buffer; }

    // The rest of the caller's memory, for a producer that receives straight
    // into it; Filled reports how many bytes it put there.
    char* Room() const { return room + used; }
    uint32_t RoomLeft() const { return roomSize - used; }
    void Filled(uint32_t count) { used += count; }
    // Bytes put into the caller's memory so far.
    uint32_t InRoom() const { return used; }

private:
    char* room;
    uint32_t roomSize;
    uint32_t used = 0;
    BRDataBuffer* overflow;
};
