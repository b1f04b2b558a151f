#pragma once

#include <cstdint>
#include <optional>

#include "http/BRHTTPDecoder.h"

class BRDataBuffer;
class BRHTTPSource;
class BRHTTPResponseHeader;

// What a part of the read step decides: a NILOState value that ends the read,
// or nothing, meaning the read goes on with its next step.
using BRHTTPStep = std::optional<int32_t>;

// The HTTP side of a source: opening the connection and the read step, a
// small state machine driven entirely by the caller's reads. The first read
// sends the request; later reads collect the response header, choose how the
// body is delimited and what it holds, and run the body through its decoders
// into the caller's buffer. The state lives in the source's BRHTTPReadState.
class BRHTTPReader {
public:
    // Connects the source's URL; raises when the host cannot be reached.
    static void Open(BRHTTPSource& d);
    // One read step: appends body bytes to target, returns a NILOState value.
    static int32_t ReadStep(BRHTTPSource& d, BRDataBuffer& target);

    // Largest response header the reader collects.
    static constexpr uint32_t kHeaderLimit = 8192;

private:
    // How the connection stands after a poll: open; closed; closed without
    // the TLS close_notify, so what it delimits may be cut short; idle past
    // the limit.
    enum class Peer { Open, Closed, Cut, Idle };

    // Flushes the send side, then receives what the connection holds into
    // `into` (at most `most` bytes), reserving the room there; the caller
    // commits what it takes. The wait is skipped when target already holds
    // bytes for the caller.
    static Peer Receive(BRHTTPSource& d, BRDataBuffer& into, uint32_t most, BRDataBuffer& target,
                        uint32_t& received);
    static int32_t Fail(BRHTTPSource& d);
    static BRHTTPStep HeaderPhase(BRHTTPSource& d, BRDataBuffer& target);
    // Sets up the decoders for the response's body (none when it has no
    // body); false when the header fails the response.
    static bool ChooseBody(BRHTTPSource& d, const BRHTTPResponseHeader& header);
    static BRHTTPStep BodyStep(BRHTTPSource& d, BRDataBuffer& target);
    // Runs the body's decoders over `in`; `peer` says whether more can come.
    static BRHTTPDecode Pump(BRHTTPSource& d, BRDataBuffer& in, BRDataBuffer& target, Peer peer);
    // What a read reports for the decoders' result.
    static BRHTTPStep Conclude(BRHTTPSource& d, BRHTTPDecode result, bool handedOut);
    // Sends the request again on a new connection.
    static int32_t Reopen(BRHTTPSource& d);
};
