#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diag/BRFailure.h"
#include "diag/BRProtocolLog.h"
#include "net/BRDataBuffer.h"
#include "net/BRStandardIOBufferTCPIP.h"
#include "tls/BRTLSTrust.h"
#include "url/BRURL.h"

class BRHTTPAuthenticator;
class BRWaitSignal;
struct BRHTTPReadState;

// Flag bits of a source (`flags` here and in the data-source descriptor).
enum : uint32_t {
    BR_DS_OPEN = 0x01,
    BR_DS_REQUEST_SENT = 0x02,
    BR_DS_LENGTH = 0x04,
    BR_DS_FAILED = 0x08,
    BR_DS_CHUNKED = 0x10,
    BR_DS_MULTIPART = 0x20,
};

// Everything the HTTP read step keeps for one source: the URL it reads now
// and the one it was opened with, its connection and the trust its TLS
// connections have, the response it is reading, and the log its traffic
// goes to. The data-source descriptor owns
// one for an HTTP source and lends it its log; the read step (BRHTTPReader,
// BRHTTPRedirect, BRHTTPAuthentication) works on nothing else.
class BRHTTPSource {
public:
    // `url` with the credentials the source was opened with; `log` must
    // outlive the source.
    BRHTTPSource(const BRURL& url, BRProtocolLog& log);
    ~BRHTTPSource();
    BRHTTPSource(const BRHTTPSource&) = delete;
    BRHTTPSource& operator=(const BRHTTPSource&) = delete;

    // Writes one entry to the source's log.
    void logEntry(std::string_view text) { log.Entry(text); }
    // The source has failed: sets BR_DS_FAILED and records why, unless a
    // cause is recorded already.
    void Failed(BRFailure::Kind kind, std::string reason, bool final = false);

    // The URL read now: the one opened, or the target of the last redirect.
    BRURL url;
    // The URL the source was opened with, its user and password included:
    // credentials are sent only to its scheme, host and port, and only to
    // answer a challenge.
    BRURL origin;
    std::unique_ptr<BRStandardIOBufferTCPIP> connection;
    std::unique_ptr<BRDataBuffer> workBuffer;
    uint32_t flags = 0;
    uint32_t remaining = 0;
    std::string boundary;
    BRURL redirectURL;
    uint32_t statusCode = 0;
    int32_t redirectCount = 0;
    // The reader's state for the response it reads.
    std::unique_ptr<BRHTTPReadState> http;
    // Answers the challenges of this source; it counts the uses of a nonce.
    std::unique_ptr<BRHTTPAuthenticator> authenticator;
    // What its TLS connections trust beyond the platform's roots, read when
    // the source is opened.
    BRTLSTrust trust;

    // Settings of the reading interface; the five functions leave them as
    // they are.
    // While it is raised, every wait of the source's connections ends at once.
    const BRWaitSignal* signal = nullptr;
    // Connecting (lookup, race, TLS) ends by this time on the steady clock,
    // in ms (BRHTTPConnection::NowMs); 0: the connect limit for each step.
    int64_t connectDeadline = 0;
    // The longest wait of one read step, in ms.
    int32_t stepWait = BRStandardIOBufferTCPIP::kReadyWaitMilliseconds;
    // The owner watches for silence itself: connections raise no idle limit.
    bool idleWatchedElsewhere = false;
    // Extra request lines ("Name: value\r\n" each) for the origin's
    // requests, and the same as the log shows them (secrets masked).
    std::string extraHeaders;
    std::string extraHeadersLogged;
    // The largest multipart part held (0: the decoder's own limit).
    uint32_t partLimit = 0;
    // 307 and 308 are followed as 302 and 301 are (a GET stays a GET).
    bool followAllRedirects = false;

    // What the reading interface reads back.
    BRFailure failure;
    // The last TLS certificate's SHA-256 fingerprint (AA:BB:...), once one came.
    std::string fingerprint;
    // The last response's header block, as received.
    std::string responseHeader;

private:
    BRProtocolLog& log;
};
