#include "tls/BRTLSNameCheck.h"

#include <cstddef>
#include <vector>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// Plain ASCII, no empty label (nor a leading, trailing or doubled dot).
bool WellFormedName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
        if (c == '.' && name[i + 1] == '.') return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A dotted quad: four decimal numbers up to 255, without leading zeros
// (which some readers take as octal).
bool IPv4Bytes(const std::string& text, std::string& bytes) {
    std::string out;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        int value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) value = value * 10 + (text[at++] - '0');
        const size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out += static_cast<char>(value);
    }
    if (at != text.size()) return false;
    bytes = out;
    return true;
}

// IPv6 text: up to eight groups of 1 to 4 hex digits, at most one "::"
// standing for one or more zero groups, the last 32 bits optionally as a
// dotted quad.
bool IPv6Bytes(const std::string& text, std::string& bytes) {
    std::vector<int> head;  // groups before "::" (all of them without one)
    std::vector<int> tail;  // groups after "::"
    bool compressed = false;
    size_t at = 0;
    if (text.compare(0, 2, "::") == 0) {
        compressed = true;
        at = 2;
    }
    while (at < text.size()) {
        std::vector<int>& groups = compressed ? tail : head;
        // A dotted quad ends the address.
        const size_t next = text.find(':', at);
        const std::string piece = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (next == std::string::npos && piece.find('.') != std::string::npos) {
            std::string quad;
            if (!IPv4Bytes(piece, quad)) return false;
            groups.push_back((static_cast<unsigned char>(quad[0]) << 8) | static_cast<unsigned char>(quad[1]));
            groups.push_back((static_cast<unsigned char>(quad[2]) << 8) | static_cast<unsigned char>(quad[3]));
            at = text.size();
            break;
        }
        if (piece.empty() || piece.size() > 4) return false;
        int value = 0;
        for (char c : piece) {
            const int digit = HexValue(c);
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        groups.push_back(value);
        if (next == std::string::npos) {
            at = text.size();
        } else if (text.compare(next, 2, "::") == 0) {
            if (compressed) return false;
            compressed = true;
            at = next + 2;
        } else {
            at = next + 1;
            if (at == text.size()) return false;  // a trailing single colon
        }
    }
    const size_t given = head.size() + tail.size();
    if (compressed ? given > 7 : given != 8) return false;
    std::vector<int> groups = head;
    groups.resize(8 - tail.size(), 0);
    groups.insert(groups.end(), tail.begin(), tail.end());
    bytes.clear();
    for (int group : groups) {
        bytes += static_cast<char>(group >> 8);
        bytes += static_cast<char>(group & 0xff);
    }
    return true;
}

}  // namespace

bool BRTLSNameCheck::MatchesDNSName(const std::string& entry, const std::string& host) {
    if (!WellFormedName(entry) || !WellFormedName(host)) return false;
    if (entry.compare(0, 2, "*.") != 0) return entry.find('*') == std::string::npos && SameIgnoringCase(entry, host);
    // "*." and at least two labels, no other '*'.
    const std::string rest = entry.substr(1);  // ".example.org"
    if (rest.find('*') != std::string::npos || rest.find('.', 1) == std::string::npos) return false;
    // The wildcard stands for exactly one whole label of the host.
    const size_t dot = host.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    return SameIgnoringCase(rest, host.substr(dot));
}

bool BRTLSNameCheck::MatchesAddress(const std::string& entryBytes, const std::string& host) {
    std::string bytes;
    return AddressBytes(host, bytes) && bytes == entryBytes;
}

bool BRTLSNameCheck::AddressBytes(const std::string& host, std::string& bytes) {
    if (host.find(':') != std::string::npos) return IPv6Bytes(host, bytes);
    return IPv4Bytes(host, bytes);
}
