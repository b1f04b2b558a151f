/*
 * Holds where one read step puts its body bytes. Put fills the caller's room first, then appends
 * the rest to an overflow buffer if one is set, and otherwise returns how much fit. In part mode,
 * Whole, Begin and End forward to the receiver and record a held or refused part, which makes
 * Space report zero.
 */
#include "http/BRHTTPOutput.h"

#include <algorithm>
#include <cstring>

#include "net/BRDataBuffer.h"

BRHTTPOutput::BRHTTPOutput(char* room_, uint32_t roomSize_, BRDataBuffer* overflow_)
    : room(room_), roomSize(room_ != nullptr ? roomSize_ : 0), overflow(overflow_) {}

uint32_t BRHTTPOutput::Put(const char* bytes, uint32_t count) {
    const uint32_t inRoom = std::min(count, roomSize - used);
    if (inRoom != 0) {
        std::memcpy(room + used, bytes, inRoom);
        used += inRoom;
    }
    // For example, with 6 bytes free and 10 put, 6 are copied; without overflow Put returns 6 and
    // the other 4 stay for a later read.
    if (inRoom == count || overflow == nullptr) return inRoom;
    overflow->Append(bytes + inRoom, count - inRoom);
    return count;
}

BRHTTPOutput::BRHTTPOutput(BRHTTPPartReceiver* parts_)
    : room(nullptr), roomSize(0), overflow(nullptr), parts(parts_) {}

uint32_t BRHTTPOutput::Space() const {
    if (parts != nullptr) return holdsPart || refused ? 0 : UINT32_MAX;
    return overflow != nullptr ? UINT32_MAX : roomSize - used;
}

void BRHTTPOutput::Whole(const char* bytes, uint32_t size, const BRHTTPPartReceiver::Meta& meta) {
    // An empty part carries nothing to hand out.
    if (size == 0) return;
    parts->Whole(bytes, size, meta);
    holdsPart = true;
}

bool BRHTTPOutput::Begin(uint32_t size, const BRHTTPPartReceiver::Meta& meta) {
    if (!parts->Begin(size, meta)) refused = true;
    return !refused;
}

void BRHTTPOutput::End() { parts->End(); }
