#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diag/BRFailure.h"
#include "diag/BRProtocolLog.h"
#include "http/BRHTTPPartReceiver.h"
#include "net/BRDataBuffer.h"
#include "tls/BRTLSTrust.h"
#include "read/BRReadOptions.h"
#include "url/BRURL.h"

class BRHTTPSource;
class BRWaitSignal;

// One opening of a source's URL, read as whole parts on the calling thread
// (an http or https URL, or a file). Open connects (lookup, connect race,
// TLS, redirects, the answer to a 401) up to the final response's header;
// Next hands out its parts one at a time:
// - a multipart stream's parts as the HTTP reader finds them, each where it
//   lies in the reader's buffer, without another copy;
// - a plain body or a file as one part when it fits max-part, otherwise in
//   max-part pieces (NILO_PART_PIECE, the last also NILO_PART_LAST).
// A part stays valid until the next call. Only whole parts are handed out:
// a part or piece whose end did not come never is.
//
// Every wait ends at once while the source's signal is raised (Interrupted).
// Silence is watched here, in ms: no byte for stall-timeout while a call
// waits fails the reader (BRFailure::Kind::Stalled).
class BRPartReader : private BRHTTPPartReceiver {
public:
    struct Part {
        const char* data = nullptr;
        uint32_t size = 0;
        const std::string* header = nullptr;
        const std::string* contentType = nullptr;
        unsigned flags = 0;
        int64_t timeNs = 0;  // wall clock when its last byte came
    };
    enum class Result {
        Ready,        // Open: the final response's header is in (or the file is open)
        Part,         // Next: a part
        Finished,     // the source ended properly; no more parts
        Waiting,      // nothing within the time given
        Interrupted,  // the signal was raised
        Failed,       // Failure() says why
    };

    // `log` and `signal` must outlive the reader; `url` names an http, https
    // or file source.
    BRPartReader(const BRURL& url, const BRReadOptions::Settings& settings, const BRTLSTrust& trust,
                 const BRWaitSignal* signal, BRProtocolLog& log);
    ~BRPartReader() override;
    BRPartReader(const BRPartReader&) = delete;
    BRPartReader& operator=(const BRPartReader&) = delete;

    Result Open();
    // Waits until `deadlineMs` (steady clock, BRHTTPConnection::NowMs) at
    // most; a deadline in the past only looks.
    Result Next(int64_t deadlineMs, Part& part);

    const BRFailure& Failure() const { return failure; }
    // The final response's status (0 before it, and for files).
    int HttpStatus() const;
    // The server certificate's fingerprint, once a TLS handshake showed one.
    std::string Fingerprint() const;
    // Bytes of a plain body went out already: reading it again would repeat them.
    bool HandedOutPieces() const { return piecesOut; }
    // Parts handed out so far.
    uint64_t Parts() const { return partsOut; }
    // Whether the response is a multipart stream (known once open).
    bool Multipart() const { return multipart; }

    // The wall clock in ns since 1970.
    static int64_t WallNs();

private:
    // A part found by the HTTP reader, waiting to be handed out: where it
    // lies, or (a part too large to be held) its own copy.
    struct Queued {
        const char* data = nullptr;
        uint32_t size = 0;
        std::string header;
        std::string contentType;
        std::string owned;
        int64_t timeNs = 0;
    };

    void Whole(const char* bytes, uint32_t size, const Meta& meta) override;
    bool Begin(uint32_t size, const Meta& meta) override;
    void Bytes(const char* bytes, uint32_t size) override;
    void End() override;

    // Next without the bookkeeping of the caller's time.
    Result Take(int64_t deadlineMs, Part& part);
    Result OpenHTTP();
    Result OpenFile();
    // One step of the HTTP reader with this wait; false when it failed.
    bool Step(int32_t waitMs);
    // Reads more of the file into the body; false when that failed.
    bool ReadFile();
    Result Fail(BRFailure::Kind kind, std::string reason, bool final = false);
    // The failure the HTTP source recorded, or a general one.
    Result FailFromSource(BRFailure::Kind kind, const std::string& fallback);
    // Whether the final response lets the body through (2xx); fails otherwise.
    bool Accepted();
    Queued& Push();
    bool TakeQueued(Part& part);
    // The next piece of a plain body or file, if one is whole.
    bool TakePiece(Part& part);
    // How much the next read into the body takes.
    uint32_t BodyRoom() const;
    bool Interrupted() const;

    BRURL url;
    const BRReadOptions::Settings settings;
    BRTLSTrust trust;
    const BRWaitSignal* signal;
    BRProtocolLog& log;
    BRFailure failure;

    std::unique_ptr<BRHTTPSource> http;
    std::FILE* file = nullptr;
    bool headerDone = false;  // the final response's header is in
    bool multipart = false;
    bool ended = false;  // the body (or file) has ended properly

    // Multipart: the parts of the last step, handed out in order.
    std::vector<Queued> queue;
    size_t queued = 0;
    size_t taken = 0;
    Queued assembly;
    bool assembling = false;
    bool tooLarge = false;

    // Plain body or file: what came and is not handed out yet; the front
    // `pieceOut` bytes went out with the last piece.
    BRDataBuffer body;
    BRDataBuffer overflow;
    uint32_t pieceOut = 0;
    bool piecesOut = false;
    std::string plainHeader;
    std::string plainType;

    uint64_t partsOut = 0;
    uint64_t partsAtLastCall = 0;
    uint64_t receivedSeen = 0;
    int64_t quietSince = 0;  // steady ms: since when nothing arrived while a call waited
};
