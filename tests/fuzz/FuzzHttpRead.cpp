// Reads an http source whose server sends the fuzz input as its response and
// then closes. The library must neither crash nor hang: once the server has
// closed, the reads end (NILO_END or NILO_ERROR) within a bounded number of
// calls, never hand out more than the caller's room, and never deliver more
// bytes than the responses could account for. Exceptions from GetData are
// outcomes the library documents (a redirect target whose port does not
// convert, too many redirects); anything else that escapes is a finding.
//
// The server is played on the caller's thread (FuzzServer.h); a redirecting
// input runs into the redirect limit. The TLS library is not what is fuzzed
// here: a redirect to https meets a listener that is never served during the
// call, and a short connect limit ends its handshake at once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "FuzzServer.h"
#include "api/nilo.h"
#include "net/BRConnectLimit.h"

namespace {

using fuzzserver::kMaxInput;
using fuzzserver::Require;
using fuzzserver::Serve;

// The caller's room per GetData, in turn: none a power of two; one large
// enough that a body may be received straight into it, one so small that
// part lengths are cut across calls.
constexpr unsigned kRooms[] = {3000, 65539, 7};
constexpr unsigned kLargestRoom = 65539;
constexpr int kMaxRedirects = 4;  // the fourth one raises

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loopback connects at once; only a handshake would wait.
    BRConnectLimit::Set(20);
    fuzzserver::Listen();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string response(reinterpret_cast<const char*>(data), size);
    const std::string url = fuzzserver::Url();

    void* handle = nullptr;
    try {
        handle = ConnectURL(url.c_str(), 1, "", "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ConnectURL refused the fuzz server: %s\n", e.what());
        std::abort();
    }
    Serve(response);

    // Each response can hand out its own bytes plus a 4-byte length for
    // every part, and a part header takes more than 4 bytes of the response.
    const size_t deliverable = (kMaxRedirects + 1) * 2 * (size + 4);
    // Every GetData moves at least one poll (up to 4096 bytes) or fills its
    // room (over three calls, more than 3000 bytes), and the peer has
    // closed: a read that still goes on after this many calls does not end.
    const size_t maxCalls = 64 + 2 * (deliverable / 1000);

    std::vector<char> room(kLargestRoom);
    size_t delivered = 0;
    int exceptions = 0;
    bool ended = false;
    for (size_t call = 0; call < maxCalls && !ended; ++call) {
        const unsigned size = kRooms[call % (sizeof kRooms / sizeof kRooms[0])];
        unsigned n = size;
        try {
            const NILOState state = GetData(handle, room.data(), n);
            Require(state >= NILO_NONE && state <= NILO_ERROR, "GetData returns a NILOState");
            Require(n <= size, "GetData stays within the caller's room");
            delivered += n;
            ended = state > NILO_MULTIPART;
            exceptions = 0;
        } catch (const std::exception&) {
            // A read after the failure must still answer; the library states
            // which failures repeat, so a second one in a row ends the run.
            ended = ++exceptions > 1;
        }
        Serve(response);
    }
    Require(ended, "the reads end once the server has closed");
    Require(delivered <= deliverable, "no more bytes delivered than the responses hold");

    Require(GetLog(handle) != nullptr, "an open handle has a log");
    DisconnectNILO(handle);
    Serve(response);
    fuzzserver::CloseServed();
    return 0;
}
