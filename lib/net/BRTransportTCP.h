#pragma once

#include <cstdint>
#include <memory>

#include "net/BRSocketIPvx.h"
#include "net/BRTransport.h"

// Plain TCP: the socket's bytes as they are. A receive follows a wait that
// found the socket readable, so the socket's own (blocking) receive returns
// at once; the end of the stream is the peer's close, which counts as clean.
class BRTransportTCP : public BRTransport {
public:
    explicit BRTransportTCP(std::unique_ptr<BRSocketIPvx> socket);

    bool WaitReadable(int32_t milliseconds) override;
    int32_t Receive(char* buffer, int32_t capacity, int64_t& received) override;
    int32_t Send(const char* data, int32_t length, int32_t& sent) override;
    bool ClosedCleanly() const override { return true; }

private:
    std::unique_ptr<BRSocketIPvx> socket;
};
