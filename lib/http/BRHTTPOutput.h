#pragma once

#include <cstdint>

#include "http/BRHTTPPartReceiver.h"

class BRDataBuffer;

// Where a read step puts the body bytes it hands out: first the memory the
// caller offers in this call (its room, BRReadRoom), as far as it reaches,
// then, where the step may, a buffer of the library's (the handle's, or the
// one that counts a skipped body). Bytes put into the caller's memory are
// copied once, from where they were received; bytes the output has no room
// for stay where they are, for a later read.
//
// A caller that takes whole parts (BRHTTPPartReceiver) gets the parts of a
// multipart stream handed to its receiver instead: each where it lies
// (Whole), or, too large to be held, in pieces (Begin, Bytes, End). Once a
// part lies with the receiver where it was received, the step receives
// nothing more: the buffer that holds it must stay as it is until the next
// step. Parts that came with it are still handed out.
class BRHTTPOutput {
public:
    // room: the caller's memory (null: none) and how many bytes it takes;
    // overflow: where bytes go once the room is full (null: nowhere).
    BRHTTPOutput(char* room, uint32_t roomSize, BRDataBuffer* overflow);
    // Parts go to `parts`.
    explicit BRHTTPOutput(BRHTTPPartReceiver* parts);

    // Whether parts go to a receiver; then the calls below take them.
    // Begin returns false when the receiver refuses the part: the step takes
    // nothing more.
    bool TakesParts() const { return parts != nullptr; }
    void Whole(const char* bytes, uint32_t size, const BRHTTPPartReceiver::Meta& meta);
    bool Begin(uint32_t size, const BRHTTPPartReceiver::Meta& meta);
    void Bytes(const char* bytes, uint32_t size) { parts->Bytes(bytes, size); }
    void End();
    // A whole part was handed out where it lies: the buffer that holds it
    // must not change until the next step.
    bool HoldsPart() const { return holdsPart; }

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
    BRHTTPPartReceiver* parts = nullptr;
    bool refused = false;  // the receiver refused a part
    bool holdsPart = false;
};
