#pragma once

#include <string>

// Whether a server certificate's subjectAltName entry names the host a URL
// asked for, for a TLS backend whose library does not match names the way
// nilo requires (Schannel: it falls back to the subject's CN and, under
// Wine, ignores IP-address entries). The subject's CN is never consulted.
class BRTLSNameCheck {
public:
    // A DNS-name entry against a host name, ignoring ASCII letter case. A
    // wildcard counts only as the whole left-most label of an entry with at
    // least two labels after it ("*.example.org" matches "cam.example.org",
    // not "example.org" nor "a.cam.example.org"); "w*.example.org", "*.org"
    // and an entry with a '*' anywhere else match nothing. Names with bytes
    // beyond ASCII, or empty labels, match nothing.
    static bool MatchesDNSName(const std::string& entry, const std::string& host);

    // An IP-address entry (4 or 16 bytes, network order) against a host
    // that is an IPv4 or IPv6 address literal (IPv6 without brackets).
    static bool MatchesAddress(const std::string& entryBytes, const std::string& host);

    // The address literal as 4 (IPv4 dotted quad) or 16 (IPv6 text, with
    // "::" and a trailing dotted quad allowed) bytes in network order; false
    // for anything else (a zone index included).
    static bool AddressBytes(const std::string& host, std::string& bytes);
};
