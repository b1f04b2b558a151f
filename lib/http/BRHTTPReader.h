#pragma once

#include <cstdint>
#include <optional>

#include <string>

#include "diag/BRFailure.h"
#include "http/BRHTTPDecoder.h"

class BRDataBuffer;
class BRHTTPOutput;
class BRHTTPResponseHeader;
class BRHTTPSource;
struct BRReadRoom;
struct BRHTTPReadState;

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
    // Connects the source's URL with the trust of the environment
    // (BRTLSTrust::FromEnvironment); raises when the host cannot be reached.
    static void Open(BRHTTPSource& d);
    // The same with the trust the source already has.
    static void OpenWithTrust(BRHTTPSource& d);
    // One read step: puts body bytes into the caller's room, as far as it
    // goes (and counts them there), or, without a room, appends them to
    // target; returns a NILOState value. Bytes the room has no space for stay
    // in the work buffer for the next step.
    static int32_t ReadStep(BRHTTPSource& d, BRDataBuffer& target, BRReadRoom* room = nullptr);

    // Largest response header the reader collects.
    static constexpr uint32_t kHeaderLimit = 8192;

private:
    // How the connection stands after a poll: open; closed; closed without
    // the TLS close_notify, so what it delimits may be cut short; idle past
    // the limit.
    enum class Peer { Open, Closed, Cut, Idle };

    // Flushes the send side, then receives what the connection holds into
    // `into` (at most `capacity` bytes), after a wait only where `mayWait`
    // (a caller that still has bytes to take must not wait for more).
    static Peer Receive(BRHTTPSource& d, char* into, uint32_t capacity, bool mayWait, uint32_t& received);
    // Where this step's body bytes go: the caller's room, or, without one,
    // target (or the buffer that counts a skipped body).
    static BRHTTPOutput Output(BRHTTPSource& d, BRDataBuffer& target, const BRReadRoom* room);
    static int32_t Fail(BRHTTPSource& d, BRFailure::Kind kind, std::string reason);
    // Fails the source for a body its decoders refused: too large a part, a
    // connection that ended before the body did, or a framing that is broken.
    static int32_t FailBody(BRHTTPSource& d);
    static BRHTTPStep HeaderPhase(BRHTTPSource& d, BRDataBuffer& target, BRReadRoom* room);
    // Counts `bytes` of interim responses or empty lines before the final
    // status line; false once they pass the header limit.
    static bool TakeInterim(BRHTTPReadState& state, size_t bytes);
    // Sets up the decoders for the response's body (none when it has no
    // body); false when the header fails the response.
    static bool ChooseBody(BRHTTPSource& d, const BRHTTPResponseHeader& header);
    static BRHTTPStep BodyStep(BRHTTPSource& d, BRDataBuffer& target, BRReadRoom* room);
    // How much the next receive into the work buffer takes.
    static uint32_t ReceiveSize(BRHTTPSource& d);
    // Runs the body's decoders over the work buffer and hands out what they
    // yield to `out`; `peer` says whether more can come. Once the body has
    // ended, what the room cannot take goes to target.
    static BRHTTPDecode Pump(BRHTTPSource& d, BRHTTPOutput& out, BRDataBuffer& target, Peer peer);
    // What a read reports for the decoders' result.
    static BRHTTPStep Conclude(BRHTTPSource& d, BRHTTPDecode result, bool handedOut);
    // Sends the request again on a new connection.
    static int32_t Reopen(BRHTTPSource& d);
};
