// Reads an http source whose server sends the fuzz input as its response and
// then closes, through the reading interface (nilo_read.h): whole parts,
// their pieces, and the statuses that end a source. Nothing may crash or
// hang: once the server has closed, the source ends within a bounded number
// of waits; every part holds 1 to max-part bytes, seq counts up by one, and
// no more bytes come than the responses hold. The server side is
// FuzzServer.h's, run on a thread of its own: the reading interface opens a
// source, redirects included, within one call, which must find its
// responses there.

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzServer.h"
#include "read/nilo_read.h"

namespace {

using fuzzserver::Require;
using fuzzserver::Serve;

// Small enough that plain bodies come in pieces and parts can be too large.
constexpr const char* kMaxPart = "4000";
constexpr size_t kMaxPartBytes = 4000;

// The response of the run under way, served to every connection as soon as
// it is accepted.
std::mutex serving;
std::string current;

void ServeForever() {
    for (;;) {
        pollfd p{fuzzserver::listener, POLLIN, 0};
        poll(&p, 1, 100);
        std::lock_guard<std::mutex> hold(serving);
        Serve(current);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzserver::Listen();
    std::thread(ServeForever).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > fuzzserver::kMaxInput) return 0;
    {
        std::lock_guard<std::mutex> hold(serving);
        current.assign(reinterpret_cast<const char*>(data), size);
    }

    nilo_options* options = nilo_options_new();
    Require(nilo_options_set(options, "max-part", kMaxPart) == NILO_OK, "max-part is taken");
    Require(nilo_options_set(options, "connect-timeout", "20") == NILO_OK, "connect-timeout is taken");
    nilo_source* source = nilo_new(fuzzserver::Url().c_str(), options);
    nilo_options_free(options);
    Require(source != nullptr, "a source is made");

    int status = NILO_TIMEOUT;
    nilo_part part;
    // Every connection is served the input once; redirects open at most four.
    // Each part holds a byte at least, so the parts are bounded by the bytes
    // and only the waits need a bound of their own: a source that keeps
    // waiting after the server has closed runs out of them.
    const size_t deliverable = 5 * (size + 1);
    constexpr int kMaxTimeouts = 64;
    size_t delivered = 0;
    uint64_t lastSeq = 0;
    bool ended = false;
    for (int timeouts = 0; timeouts < kMaxTimeouts && !ended;) {
        // The server thread answers in its own time: a call waits for it.
        status = nilo_next_for(source, &part, 1000);
        if (status == NILO_OK) {
            Require(part.size >= 1 && part.size <= kMaxPartBytes, "a part holds 1 to max-part bytes");
            Require(part.seq == lastSeq + 1, "seq counts up by one");
            Require(part.content_type != nullptr && part.headers != nullptr, "a part says what it is");
            lastSeq = part.seq;
            delivered += part.size;
            Require(delivered <= deliverable, "no more bytes come than the responses hold");
            continue;
        }
        Require(nilo_reason(source)[0] != '\0', "a status other than NILO_OK says why");
        Require(status == NILO_TIMEOUT || status == NILO_FINISHED || (status <= NILO_E_ARG && status >= NILO_E_MEMORY),
                "a status of nilo_read.h");
        if (status == NILO_TIMEOUT) ++timeouts;
        ended = status != NILO_TIMEOUT;
    }
    Require(ended, "the source ends once the server has closed");
    Require(nilo_next_for(source, &part, 0) == status, "an end stays");
    nilo_close(source);
    std::lock_guard<std::mutex> hold(serving);
    fuzzserver::CloseServed();
    return 0;
}
