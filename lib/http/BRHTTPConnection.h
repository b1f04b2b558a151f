#pragma once

#include <cstdint>
#include <memory>

#include "net/BRStandardIOBufferTCPIP.h"

class BRHTTPSource;

// Opens the connection for the URL a source reads: converts its port text,
// connects a new socket to its host and, for an https URL, runs TLS over it
// with the source's trust; wrapped in a polling I/O buffer of 8192/8192.
class BRHTTPConnection {
public:
    // Null when the host cannot be resolved or no address accepts the
    // connection (the socket has printed why), or when TLS refuses the
    // server: its one line of reasons then goes to standard error and to
    // the source's log. A port text that is not a number raises
    // std::invalid_argument, one beyond 32 bits std::out_of_range.
    // Either way the source's `failure` records why (its kind: Resolve,
    // Connect or TLS); with the source's signal raised, the connection is
    // not made and nothing is recorded. With a connect deadline, the lookup,
    // the race and the handshake share what is left of it.
    static std::unique_ptr<BRStandardIOBufferTCPIP> Connect(BRHTTPSource& d);

    // Milliseconds on the steady clock: what connect deadlines count in.
    static int64_t NowMs();

    static constexpr int32_t kGranularity = 8192;
};
