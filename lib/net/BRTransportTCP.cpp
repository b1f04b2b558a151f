/*
 * Passes each wait, receive and send straight to the owned socket, adding nothing to the bytes or
 * their statuses.
 */
#include "net/BRTransportTCP.h"

#include <utility>

BRTransportTCP::BRTransportTCP(std::unique_ptr<BRSocketIPvx> socket) : socket(std::move(socket)) {}

// Nothing is held here, so only the socket decides readiness.
bool BRTransportTCP::WaitReadable(int32_t milliseconds) { return socket->WaitReadable(milliseconds); }

int32_t BRTransportTCP::Receive(char* buffer, int32_t capacity, int64_t& received) {
    return socket->Receive(buffer, capacity, received);
}

int32_t BRTransportTCP::Send(const char* data, int32_t length, int32_t& sent) {
    return socket->Send(data, length, sent);
}
