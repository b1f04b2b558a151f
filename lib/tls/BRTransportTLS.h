#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/BRSocketIPvx.h"
#include "net/BRTransport.h"

class BRTLSTrust;

// TLS client connections: the handshake over a connected socket, the check
// of the server's certificate, and the transport (BRTransport) that carries
// the application bytes afterwards.
//
// The TLS library's part is the backend, one per platform, chosen by the
// build in lib/tls/CMakeLists.txt, as the socket and digest backends are in
// lib/net's; only the backend includes its library's headers:
//   BRTransportTLSOpenSSL.cpp      OpenSSL 3 (Linux)
//   BRTransportTLSSchannel.cpp     Schannel (Windows; secur32, crypt32)
// A backend implements Handshake below and the transport it returns, and
// nothing else. What is the same on every platform (pinned certificates, the
// words of a refusal) is decided in BRTransportTLS.cpp from what Handshake
// reports.
class BRTransportTLS {
public:
    // Connects TLS over `socket` (already connected to host and port) within
    // the connect limit (BRConnectLimit), with the source's trust. Returns
    // the transport when the server's certificate passes the check, or when
    // its fingerprint is pinned for this host and port; otherwise null, with
    // `refusal` set to one diagnostic line that names the host and port, the
    // cause in words and, when a certificate came, its SHA-256 fingerprint
    // (the way a user trusts it, once checked: NILO_TLS_PIN).
    // `host` as the URL holds it: an IPv6 address without brackets.
    static std::unique_ptr<BRTransport> Connect(std::unique_ptr<BRSocketIPvx> socket, const std::string& host,
                                                int32_t port, const BRTLSTrust& trust, std::string& refusal);

    // What one Connect was given and found, for a caller that wants more
    // than the refusal's line.
    struct Attempt {
        // In: the handshake's time limit in ms; 0: the connect limit.
        int32_t milliseconds = 0;
        // Out: the refusal's line (empty when the transport is returned).
        std::string refusal;
        // Out: the certificate's SHA-256 fingerprint as people compare
        // them (AA:BB:...), once one came; empty before.
        std::string fingerprint;
        // Out: what went wrong. Untrusted (the check failed, or the trust
        // settings cannot be used) and Version (no protocol version in
        // common) stay so on the next try; Failed and TimedOut may not.
        enum class Kind { None, Untrusted, Version, Failed, TimedOut } kind = Kind::None;
    };
    static std::unique_ptr<BRTransport> Connect(std::unique_ptr<BRSocketIPvx> socket, const std::string& host,
                                                int32_t port, const BRTLSTrust& trust, Attempt& attempt);

    // Whether the host is an IP address literal (IPv4 dotted quad, or IPv6)
    // rather than a name.
    static bool IsAddress(const std::string& host);
    // A SHA-256 fingerprint (lowercase hex) as people compare them: upper
    // case, a colon between every two digits.
    static std::string Spelled(const std::string& fingerprint);

    // Whom the client expects at the other end.
    struct Peer {
        // As the URL names it: a DNS name, or an IP address (IPv6 without
        // its brackets).
        std::string host;
        // The host is an IP address literal: sent without SNI, and matched
        // against the certificate's IP-address subjectAltNames.
        bool address = false;
        int32_t port = 0;
    };

    // What the certificate check found, as bits; none when it passes.
    enum : uint32_t {
        UNTRUSTED_ISSUER = 0x01,  // the chain leads to no trusted root, or an issuer is missing
        SELF_SIGNED = 0x02,       // the server's certificate is its own issuer, and not a trusted root
        EXPIRED = 0x04,           // past its notAfter (or an issuer's)
        NOT_YET_VALID = 0x08,     // before its notBefore (or an issuer's)
        NAME_MISMATCH = 0x10,     // the host matches none of the certificate's names
        OTHER_PROBLEM = 0x20,     // anything else (a bad signature, a wrong key usage...): `detail` says what
    };

    // How a handshake ended.
    enum class Outcome {
        Done,             // complete; `problems` holds what the certificate check found
        Failed,           // broken off: an alert, a peer that does not speak TLS, a closed connection
        ProtocolVersion,  // no protocol version in common (the client offers TLS 1.2 and newer)
        TimedOut,         // not complete within the time given
    };

    struct Result {
        Outcome outcome = Outcome::Failed;
        uint32_t problems = 0;
        // The server's own certificate (DER) whenever one arrived, also when
        // the handshake failed after it; empty otherwise.
        std::string certificate;
        // One line in the TLS library's words about a failure or an
        // OTHER_PROBLEM; may be empty.
        std::string detail;
    };

    // ---- Implemented by the backend (BRTransportTLS<Library>.cpp) ----
    //
    // Runs the client side of a TLS handshake over `socket` (connected, in
    // the blocking mode its Connect leaves; use its ReceiveNow, SendNow,
    // WaitReadable and WaitWritable, which never block longer than asked),
    // all of it within `milliseconds`: a server that accepts and says
    // nothing, or stops in the middle, ends in Outcome::TimedOut by then.
    //   - TLS 1.2 at least, no upper limit.
    //   - SNI: peer.host, unless peer.address.
    //   - The certificate check, always made:
    //       the chain must lead to a root of the platform's store or one of
    //       `extraRoots` (DER certificates; a self-signed one among them is
    //       a root like any other; they are added to the platform's roots,
    //       never replace them);
    //       every certificate of the chain must be valid now;
    //       a DNS name must match a DNS subjectAltName, a wildcard only as
    //       the whole left-most label ("*.example.org", never "w*.example.org"),
    //       an IP address must match an IP-address subjectAltName; the
    //       subject's CN is never used.
    //     Every problem found is reported in result.problems, all of them
    //     where the platform tells them apart. The check must not end the
    //     handshake: a certificate with problems still completes it, so that
    //     the caller can accept a pinned certificate (the caller then either
    //     uses the transport or destroys it without sending anything).
    //   - result.certificate: the server's certificate as it came.
    // Returns the transport when the handshake completed (Outcome::Done),
    // whatever the check found; null otherwise, with the outcome and detail
    // in `result`. The socket is the transport's from then on, or closed.
    //
    // The transport keeps the contract of BRTransport. In particular:
    // WaitReadable returns true at once while the TLS layer holds decrypted
    // bytes or received bytes it has not decrypted yet; Receive never blocks
    // and reports STATUS_WOULD_BLOCK for records that bring no application
    // bytes (session tickets, key updates) or are incomplete; ClosedCleanly
    // is true only after the peer's close_notify: a connection that ends
    // without it, fails or is reset is not clean, since a body delimited by
    // the close is then cut short. Destroying the transport may send
    // close_notify if there is room, without waiting.
    static std::unique_ptr<BRTransport> Handshake(std::unique_ptr<BRSocketIPvx> socket, const Peer& peer,
                                                  const std::vector<std::string>& extraRoots, int32_t milliseconds,
                                                  Result& result);
};
