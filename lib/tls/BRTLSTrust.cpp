/*
 * Builds a BRTLSTrust from the two trust settings. Entries from NILO_TLS_PIN become Pin records,
 * and each CERTIFICATE block of the NILO_CA_FILE file becomes a DER string in roots. From reads
 * the pins first and the CA file only when they parsed, so problem holds the first failure, and
 * the collection it concerns is left empty. The helpers in the anonymous namespace check their
 * input strictly and return false rather than repair it. BRTransportTLS::Connect later reads
 * Problem, Roots and Pinned; Pinned compares the lowercased URL host with the lowercased pin
 * hosts.
 */
#include "tls/BRTLSTrust.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Commas and blanks separate pin entries. Runs of them are skipped, so "a,,b" or leading spaces
// produce no empty entry.
bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of one base64 digit, or -1.
int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes the base64 body of a PEM block; line ends and blanks between the
// digits are skipped, '=' may only pad the end. False for anything else.
bool DecodeBase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    // Four 6-bit digits fill 24 bits, which become three bytes; bits and count hold the unfinished
    // group.
    uint32_t bits = 0;
    int count = 0;
    int padding = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int digit = Base64Digit(c);
        // A digit after any '=' is refused, so padding can only end the text.
        if (digit < 0 || padding != 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(digit);
        if (++count == 4) {
            bytes += static_cast<char>(bits >> 16);
            bytes += static_cast<char>(bits >> 8);
            bytes += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    // What is left of the last group of four, and its padding.
    if (count == 1 || (count == 0 && padding != 0) || (count != 0 && count + padding != 4)) return false;
    // Two leftover digits (12 bits, "==") give one byte from the top 8 bits, and three (18 bits,
    // "=") give two bytes. The low 4 or 2 bits are dropped. A lone leftover digit was refused
    // above.
    if (count == 2) bytes += static_cast<char>(bits >> 4);
    if (count == 3) {
        bytes += static_cast<char>(bits >> 10);
        bytes += static_cast<char>(bits >> 2);
    }
    // An empty body is refused, so a BEGIN/END pair with nothing between them is not a
    // certificate.
    return !bytes.empty();
}

// A fingerprint as 64 hex digits, or as 32 pairs of them with a colon
// between every two; written back as lowercase hex without colons.
bool ParseFingerprint(std::string_view text, std::string& fingerprint) {
    fingerprint.clear();
    // 32 pairs with 31 colons make 95 characters, with the colons at every index i where i % 3 ==
    // 2 (2, 5, ..., 92).
    const bool colons = text.size() == 32 * 3 - 1;
    if (!colons && text.size() != 64) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (colons && i % 3 == 2) {
            if (text[i] != ':') return false;
        } else {
            if (!IsHex(text[i])) return false;
            fingerprint += Lower(text[i]);
        }
    }
    return true;
}

bool ParsePort(std::string_view text, int32_t& port) {
    // At most five digits keep value below 100000, so it cannot overflow; 0 and 65536..99999 are
    // then refused.
    if (text.empty() || text.size() > 5) return false;
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// A host name or IPv4 address, or an IPv6 address in brackets.
bool ParseHost(std::string_view text, std::string& host) {
    host.clear();
    if (text.empty()) return false;
    const bool bracketed = text.front() == '[';
    // A bracketed host needs at least one character between the brackets, so "[]" is refused.
    if (bracketed && (text.size() < 3 || text.back() != ']')) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool bracket = bracketed && (i == 0 || i + 1 == text.size());
        // Inside brackets only hex digits, ':' and '.' pass, and the address is not parsed
        // further. Outside brackets a colon fails.
        const bool fits = bracketed ? bracket || IsHex(c) || c == ':' || c == '.'
                                    : IsHex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '.' ||
                                          c == '-' || c == '_';
        if (!fits) return false;
        // Lowercased, brackets kept, so that Pinned, which lowercases the URL's host the same way,
        // matches regardless of case.
        host += Lower(c);
    }
    return true;
}

// One entry: FP, host=FP or host:port=FP.
bool ParseEntry(std::string_view entry, std::string& host, int32_t& port, std::string& fingerprint) {
    host.clear();
    port = 0;
    const size_t equals = entry.find('=');
    // No '=' means a bare fingerprint: host stays empty and port 0, which Pinned reads as any
    // server.
    if (equals == std::string_view::npos) return ParseFingerprint(entry, fingerprint);
    if (!ParseFingerprint(entry.substr(equals + 1), fingerprint)) return false;
    std::string_view where = entry.substr(0, equals);
    // The port follows the last colon, unless that colon is inside the
    // brackets of an IPv6 address.
    const size_t colon = where.rfind(':');
    const size_t bracket = where.rfind(']');
    // "[::1]:8443" has its last colon after the ']' and gives port 8443. In "[::1]" the last colon
    // comes before ']', so no port is split off.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        if (!ParsePort(where.substr(colon + 1), port)) return false;
        where = where.substr(0, colon);
    }
    return ParseHost(where, host);
}

// An entry as a diagnostic line may quote it: short, and only printable.
std::string Quoted(std::string_view entry) {
    std::string text;
    // At most 100 characters, with control and non-ASCII bytes shown as '?', so the diagnostic
    // stays one printable line.
    for (char c : entry.substr(0, 100)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (entry.size() > 100) text += "...";
    return "\"" + text + "\"";
}

std::string LowerText(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = Lower(c);
    return lower;
}

}  // namespace

// getenv returns null for an unset variable, which From treats as not set.
BRTLSTrust BRTLSTrust::FromEnvironment() { return From(std::getenv("NILO_CA_FILE"), std::getenv("NILO_TLS_PIN")); }

BRTLSTrust BRTLSTrust::From(const char* caFile, const char* pinText) {
    BRTLSTrust trust;
    if (pinText != nullptr) trust.ReadPins(pinText);
    // An empty NILO_CA_FILE counts as unset. The file is skipped once the pins failed, so Problem
    // reports only the first failure.
    if (caFile != nullptr && *caFile != '\0' && trust.problem.empty()) trust.ReadCAFile(caFile);
    return trust;
}

void BRTLSTrust::ReadPins(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        if (IsSeparator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !IsSeparator(text[end])) ++end;
        const std::string_view entry(text.data() + at, end - at);
        Pin pin;
        if (!ParseEntry(entry, pin.host, pin.port, pin.fingerprint)) {
            problem = "NILO_TLS_PIN: " + Quoted(entry) +
                      " is not a pin (a SHA-256 fingerprint of 64 hex digits, colons allowed, alone or as "
                      "host=FINGERPRINT or host:port=FINGERPRINT)";
            // One bad entry also drops every pin read before it, so the setting is used whole or
            // not at all.
            pins.clear();
            return;
        }
        pins.push_back(pin);
        at = end;
    }
}

void BRTLSTrust::ReadCAFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text;
    if (file) {
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        file.seekg(0, std::ios::beg);
        // The size is checked before anything is allocated or read.
        if (size > static_cast<std::streamoff>(kMostCAFileBytes)) {
            problem = "NILO_CA_FILE: " + path + " is larger than " + std::to_string(kMostCAFileBytes / (1024 * 1024)) +
                      " MiB";
            return;
        }
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            file.read(text.data(), size);
            // A short read also sets the stream's failbit, so the check below reports it as
            // unreadable.
            if (file.gcount() != size) text.clear();
        }
    }
    // Also reached when the file could not be opened; text then stayed empty.
    if (!file) {
        problem = "NILO_CA_FILE: cannot read " + path;
        return;
    }
    // Every CERTIFICATE block, in order; other blocks (keys, parameters)
    // and text around them are passed over.
    for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
        // Only the exact CERTIFICATE marker starts a block. Its body runs to the next END marker.
        const size_t body = at + kBegin.size();
        const size_t end = text.find(kEnd, body);
        std::string der;
        if (end == std::string::npos || !DecodeBase64(std::string_view(text).substr(body, end - body), der)) {
            problem = "NILO_CA_FILE: certificate " + std::to_string(roots.size() + 1) + " in " + path +
                      " is not valid PEM";
            // A malformed block discards the certificates decoded before it. The number in the
            // message is the 1-based index of the failing block.
            roots.clear();
            return;
        }
        roots.push_back(std::move(der));
        at = end + kEnd.size();
    }
    // An empty file, or one without a CERTIFICATE block, is a problem too.
    if (roots.empty()) problem = "NILO_CA_FILE: no PEM certificate in " + path;
}

bool BRTLSTrust::Pinned(const std::string& hostLiteral, int32_t port, const std::string& fingerprint) const {
    // An empty fingerprint, from a handshake that brought no certificate, is never pinned, not
    // even by an any-server entry.
    if (fingerprint.empty()) return false;
    const std::string host = LowerText(hostLiteral);
    for (const Pin& pin : pins) {
        if (pin.fingerprint != fingerprint) continue;
        // An empty pin host fits any server, and port 0 fits any port of that host: "[::1]=FP"
        // fits [::1] on both 443 and 8443.
        if (pin.host.empty() || (pin.host == host && (pin.port == 0 || pin.port == port))) return true;
    }
    return false;
}
