#pragma once

#include <cstdint>
#include <string>

// One client-side TCP connection over IPv4 or IPv6, in the resolver's order.
// Operations never throw: they return small status numbers (0 done,
// 2 connection failed, 3 not all bytes sent, 4 nothing to receive or no room
// to send yet) and print their own diagnostic lines. The socket library is
// started with the first live socket and released with the last.
class BRSocketIPvx {
public:
    enum : int32_t { STATUS_OK = 0, STATUS_CONNECT_FAILED = 2, STATUS_PARTIAL_SEND = 3, STATUS_WOULD_BLOCK = 4 };

    BRSocketIPvx();
    virtual ~BRSocketIPvx();
    BRSocketIPvx(const BRSocketIPvx&) = delete;
    BRSocketIPvx& operator=(const BRSocketIPvx&) = delete;

    virtual int32_t Send(const char* data, int32_t length, int32_t& sent);
    virtual int32_t Receive(char* buffer, int32_t capacity, int64_t& received);
    virtual int32_t ReceiveIfReady(char* buffer, int32_t capacity, int64_t& received);
    virtual std::string HostName();
    virtual std::string ServiceName();

    int32_t Connect(std::string host, int32_t port);
    // Readiness probes: readable or in an exceptional state (a closed peer
    // counts as readable). IsReadable waits at most 1 ms.
    bool IsReadable();
    bool WaitReadable(int32_t milliseconds);
    // Waits at most `milliseconds` for room to send (or a failed connection).
    bool WaitWritable(int32_t milliseconds);
    // Sends small writes at once (no Nagle): a layer that writes in several
    // pieces (TLS: the end of its handshake, then the request) must not wait
    // for the peer's acknowledgement between them.
    void SendAtOnce();

    // For a layer that must never block (TLS over this socket). ReceiveNow
    // receives what is there: STATUS_WOULD_BLOCK with 0 bytes when nothing
    // is, otherwise as Receive (0 bytes: the peer closed or the connection
    // failed). SendNow sends as Send, but tells "no room now"
    // (STATUS_WOULD_BLOCK, 0 sent) from a failed connection
    // (STATUS_CONNECT_FAILED).
    int32_t ReceiveNow(char* buffer, int32_t capacity, int64_t& received);
    int32_t SendNow(const char* data, int32_t length, int32_t& sent);

private:
    intptr_t connection;  // platform socket handle, or the platform's "none"
    char hostName[1025];
    char serviceName[32];
};
