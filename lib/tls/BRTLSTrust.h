#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The trust a source adds to the platform's roots for its TLS connections,
// read from the environment when the source is opened (ConnectURL) and kept
// for all its connections, redirects included:
//   NILO_CA_FILE  a PEM file of certificates added to the platform's roots (a
//                 self-signed certificate in it is a root too; the server's
//                 name is still checked);
//   NILO_TLS_PIN  SHA-256 fingerprints of server certificates that are
//                 accepted as they are (chain, dates and name unchecked), in
//                 entries separated by commas or blanks. An entry is the
//                 fingerprint (64 hex digits in any case, alone or with a
//                 colon between every two), alone (for any server), or as
//                 host=FP or host:port=FP with the host as the URL writes it
//                 (an IPv6 address in its brackets: [::1]:8443=FP).
// Nothing else is read, and nothing turns the certificate check off.
class BRTLSTrust {
public:
    // Reads both variables. What cannot be used is not raised but kept as
    // Problem, so that a source only fails where TLS is needed.
    static BRTLSTrust FromEnvironment();
    // The same from the variables' values (null: not set).
    static BRTLSTrust From(const char* caFile, const char* pins);

    // The certificates of NILO_CA_FILE (DER), in the file's order.
    const std::vector<std::string>& Roots() const { return roots; }

    // Whether a certificate with this SHA-256 fingerprint (lowercase hex, as
    // BRDigest writes it) is pinned for the host (as the URL writes it, an
    // IPv6 address in brackets; letter case does not matter) and port: by an
    // entry for any server, for the host, or for the host and this port.
    bool Pinned(const std::string& hostLiteral, int32_t port, const std::string& fingerprint) const;

    // Why the settings cannot be used, as one diagnostic line (a malformed
    // pin, a CA file that cannot be read or holds no certificate); empty
    // when they can.
    const std::string& Problem() const { return problem; }

    // A CA file larger than this is refused rather than read.
    static constexpr size_t kMostCAFileBytes = 4 * 1024 * 1024;

private:
    struct Pin {
        std::string host;  // lowercase; empty: any server
        int32_t port = 0;  // 0: any port
        std::string fingerprint;
    };

    void ReadCAFile(const std::string& path);
    void ReadPins(const std::string& text);

    std::vector<std::string> roots;
    std::vector<Pin> pins;
    std::string problem;
};
