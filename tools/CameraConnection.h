#pragma once

#include <cstddef>
#include <string>

class CameraTLS;
struct ssl_st;

// One client connection of the camera server: the socket, which it closes,
// and TLS over it when the server has a certificate. Blocking, like the
// socket; the socket's receive time-out bounds every wait for the client.
class CameraConnection {
public:
    // tls null: plain TCP.
    CameraConnection(int fd, const CameraTLS* tls);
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

private:
    int socket;
    ssl_st* ssl = nullptr;
};
