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
    if (inRoom == count || overflow == nullptr) return inRoom;
    overflow->Append(bytes + inRoom, count - inRoom);
    return count;
}

uint32_t BRHTTPOutput::Space() const { return overflow != nullptr ? UINT32_MAX : roomSize - used; }
