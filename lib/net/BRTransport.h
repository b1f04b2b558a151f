#pragma once

#include <cstdint>

// One connection's byte stream as the polling I/O buffer
// (BRStandardIOBufferTCPIP) uses it: the seam between the socket and the
// buffer. Two kinds exist:
//   BRTransportTCP  the socket's bytes as they are (plain TCP);
//   a TLS transport application bytes over TLS on the socket, made by
//                   BRTransportTLS (lib/tls/BRTransportTLS.h), whose backend
//                   the build chooses: OpenSSL on Linux, Schannel on Windows.
// A transport owns its socket and closes it when destroyed. It is used by
// one thread at a time (the handle's call in progress) and never raises.
//
// What every transport does:
// - Only WaitReadable waits, and never longer than it is told. Receive and
//   Send return at once.
// - Receive hands out application bytes only. Bytes that a lower layer has
//   already taken off the socket and holds for the caller (TLS: a decrypted
//   record, or received bytes of records not yet decrypted) make
//   WaitReadable return true at once, without looking at the socket: the
//   socket may stay quiet while they wait.
// - A readable socket need not mean application bytes (TLS: a session
//   ticket, a key update, the first half of a record). Receive then reports
//   STATUS_WOULD_BLOCK; the caller waits again and tries again.
// - When the layer must send before it can read on (TLS: answering a key
//   update while the socket has no room), WaitReadable waits for room to
//   send instead, and the next Receive sends first.
// - The end of the stream is Receive with STATUS_OK and 0 bytes; from then
//   on ClosedCleanly says whether the peer ended it in a way nobody on the
//   path can forge (TLS: close_notify). Failures of the connection end the
//   stream the same way, not cleanly.
class BRTransport {
public:
    enum : int32_t {
        STATUS_OK = 0,           // bytes (received > 0), or the end of the stream (received == 0)
        STATUS_WOULD_BLOCK = 4,  // nothing for the caller yet (received == 0): wait and try again
    };

    virtual ~BRTransport() = default;

    // Waits at most `milliseconds` (0: only looks) until Receive can make
    // progress: bytes held inside the transport (then at once), the socket
    // readable (bytes, the end of the stream or an error), or, when the
    // transport has to send first, room to send.
    virtual bool WaitReadable(int32_t milliseconds) = 0;

    // Hands out up to `capacity` application bytes without blocking; see the
    // statuses above. Called after WaitReadable reported progress possible.
    virtual int32_t Receive(char* buffer, int32_t capacity, int64_t& received) = 0;

    // Offers `length` bytes without blocking; `sent` is how many it took.
    // The owner keeps the rest and offers it again, from the first byte not
    // taken, at its next Send. Returns the socket's status numbers
    // (BRSocketIPvx: 0 all taken, 3 not all).
    virtual int32_t Send(const char* data, int32_t length, int32_t& sent) = 0;

    // After the end of the stream: whether the peer ended it cleanly (TLS:
    // with close_notify). Plain TCP has nothing better than its close, so it
    // is always clean there.
    virtual bool ClosedCleanly() const = 0;
};
