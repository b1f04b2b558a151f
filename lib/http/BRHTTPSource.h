#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diag/BRProtocolLog.h"
#include "net/BRDataBuffer.h"
#include "net/BRStandardIOBufferTCPIP.h"
#include "net/BRTLSTrust.h"
#include "url/BRURL.h"

class BRHTTPAuthenticator;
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

private:
    BRProtocolLog& log;
};
