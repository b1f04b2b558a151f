#pragma once

#include <cstdint>
#include <string>

class BRWaitSignal;

// One client-side TCP connection over IPv4 or IPv6, through whichever of the
// host's addresses answers first (BRConnectRace).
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
    // The same within `milliseconds` for the lookup and the race together
    // (instead of the connect limit for each).
    int32_t Connect(std::string host, int32_t port, int32_t milliseconds);
    // Why the last Connect failed, in words ("connection refused by
    // 127.0.0.1:9"), and whether it was the name lookup that failed.
    const std::string& Failure() const { return failure; }
    bool LookupFailed() const { return lookupFailed; }

    // From now on every wait of this socket (the lookup, the race, the
    // readiness waits, and so a TLS handshake over it) ends at once while
    // `signal` is raised. Null: none.
    void SetSignal(const BRWaitSignal* s) { signal = s; }
    // Whether the signal is raised: a wait that returned early was cut.
    bool Interrupted() const;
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
    int32_t Connect(const std::string& host, int32_t port, int32_t lookupMilliseconds, int32_t raceMilliseconds,
                    bool shared);

    intptr_t connection;
    const BRWaitSignal* signal = nullptr;
    std::string failure;
    bool lookupFailed = false;  // platform socket handle, or the platform's "none"
    char hostName[1025];
    char serviceName[32];
};
