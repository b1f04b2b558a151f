#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CameraTLS;
struct ssl_st;

// One client connection of the camera server: the socket, which it closes,
// and TLS over it when the server has a certificate. Blocking, like the
// socket; the socket's receive time-out bounds every wait for the client.
// It carries its number in accept order and counts the parts sent on it, for
// the send log.
class CameraConnection {
public:
    // tls null: plain TCP. number: the connection's place in accept order,
    // from 1.
    CameraConnection(int fd, const CameraTLS* tls, std::uint64_t number);
    ~CameraConnection();
    CameraConnection(const CameraConnection&) = delete;
    CameraConnection& operator=(const CameraConnection&) = delete;

    // The TLS handshake (nothing to do for plain TCP); false when the client
    // went away or does not speak TLS.
    bool handshake();
    // Like recv: bytes received, 0 at the end, negative on failure.
    long receive(char* buffer, std::size_t size);
    // False when the client has gone.
    bool sendAll(const char* data, std::size_t length);
    bool sendAll(const std::string& bytes) { return sendAll(bytes.data(), bytes.size()); }
    // Ends a finite response: close_notify over TLS, then no more bytes
    // from us; waits briefly for the client to close, so that nothing it
    // still sends turns our close into a reset that could destroy the end of
    // the body in flight.
    void closeGracefully();

    int fd() const { return socket; }
    std::uint64_t number() const { return connectionNumber; }
    // Counts `count` more parts sent; returns the sequence number of the
    // first of them (the first part on a connection is 1).
    std::uint64_t countParts(std::uint64_t count) {
        const std::uint64_t first = partsSent + 1;
        partsSent += count;
        return first;
    }

private:
    int socket;
    ssl_st* ssl = nullptr;
    std::uint64_t connectionNumber;
    std::uint64_t partsSent = 0;
};
