/*
 * Holds the part of a TLS connect that is the same on every platform. Connect checks the trust
 * settings and hands the socket to the backend's Handshake within a time limit. From the Result it
 * then returns the transport, accepts a pinned certificate, or refuses with one diagnostic line
 * and a Kind. Words and Failure put a Result into the refusal's words, and Spelled formats the
 * fingerprint for both the line and Attempt.
 */
#include "tls/BRTransportTLS.h"

#include <utility>

#include "net/BRConnectLimit.h"
#include "net/BRDigest.h"
#include "tls/BRTLSTrust.h"

namespace {

// The problems a certificate check found, in words, always in this order.
std::string Words(const BRTransportTLS::Result& result) {
    static const struct {
        uint32_t bit;
        const char* words;
    } kWords[] = {
        {BRTransportTLS::UNTRUSTED_ISSUER, "untrusted issuer"},
        {BRTransportTLS::SELF_SIGNED, "self-signed"},
        {BRTransportTLS::EXPIRED, "expired"},
        {BRTransportTLS::NOT_YET_VALID, "not yet valid"},
        {BRTransportTLS::NAME_MISMATCH, "name mismatch"},
    };
    std::string text;
    // The table fixes the order of the words whatever bits are set: problems 0x05 gives "untrusted
    // issuer, expired".
    for (const auto& entry : kWords) {
        if (result.problems & entry.bit) text += std::string(text.empty() ? "" : ", ") + entry.words;
    }
    // OTHER_PROBLEM always comes last, in the backend's detail or, when that is empty, as
    // "rejected".
    if (result.problems & BRTransportTLS::OTHER_PROBLEM)
        text += std::string(text.empty() ? "" : ", ") + (result.detail.empty() ? "rejected" : result.detail);
    return text;
}

// Why a handshake did not complete, in words.
std::string Failure(const BRTransportTLS::Result& result, int32_t milliseconds) {
    switch (result.outcome) {
        case BRTransportTLS::Outcome::ProtocolVersion:
            return "protocol version: the server offers no TLS 1.2 or newer" +
                   (result.detail.empty() ? std::string() : " (" + result.detail + ")");
        case BRTransportTLS::Outcome::TimedOut:
            return "no answer within " + std::to_string(milliseconds) + " ms";
        // Failed, and any outcome not named above, is worded as a handshake failure.
        default:
            return "handshake failure" + (result.detail.empty() ? std::string() : " (" + result.detail + ")");
    }
}

bool IsIPv4(const std::string& host) {
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        size_t end = host.find('.', at);
        if (end == std::string::npos) end = host.size();
        const std::string part = host.substr(at, end - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

}  // namespace

bool BRTransportTLS::IsAddress(const std::string& host) {
    // Any colon marks the host as IPv6; the rest of the text is not checked here.
    return host.find(':') != std::string::npos || IsIPv4(host);
}

std::string BRTransportTLS::Spelled(const std::string& fingerprint) {
    std::string text;
    for (size_t i = 0; i < fingerprint.size(); ++i) {
        // A colon goes before every even index except 0: "ab12cd" becomes "AB:12:CD", and 64
        // digits become 95 characters.
        if (i != 0 && i % 2 == 0) text += ':';
        const char c = fingerprint[i];
        text += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text;
}

std::unique_ptr<BRTransport> BRTransportTLS::Connect(std::unique_ptr<BRSocketIPvx> socket, const std::string& host,
                                                     int32_t port, const BRTLSTrust& trust, std::string& refusal) {
    Attempt attempt;
    // The Attempt's milliseconds stays 0, so this form always uses the connect limit.
    std::unique_ptr<BRTransport> transport = Connect(std::move(socket), host, port, trust, attempt);
    refusal = attempt.refusal;
    return transport;
}

std::unique_ptr<BRTransport> BRTransportTLS::Connect(std::unique_ptr<BRSocketIPvx> socket, const std::string& host,
                                                     int32_t port, const BRTLSTrust& trust, Attempt& attempt) {
    std::string& refusal = attempt.refusal;
    // Outputs are reset first, so a reused Attempt carries nothing over from an earlier try.
    refusal.clear();
    attempt.fingerprint.clear();
    attempt.kind = Attempt::Kind::None;
    // Unusable trust settings refuse before any handshake; the socket is released with its
    // unique_ptr.
    if (!trust.Problem().empty()) {
        refusal = trust.Problem();
        attempt.kind = Attempt::Kind::Untrusted;
        return nullptr;
    }
    Peer peer;
    peer.host = host;
    peer.address = IsAddress(host);
    peer.port = port;
    // An IPv6 host goes back into brackets as the URL writes it. The refusal then names
    // "[::1]:8443", and Pinned sees the same form a pin entry uses.
    const std::string literal = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string where = literal + ":" + std::to_string(port);

    // The handshake's last message and the request follow each other in
    // small writes: neither may wait for the other's acknowledgement.
    socket->SendAtOnce();
    const int32_t limit = attempt.milliseconds > 0 ? attempt.milliseconds : BRConnectLimit::Milliseconds();
    Result result;
    std::unique_ptr<BRTransport> transport = Handshake(std::move(socket), peer, trust.Roots(), limit, result);
    // Taken whenever a certificate arrived, also after a failed handshake, so the refusal can
    // offer it for pinning.
    const std::string fingerprint = result.certificate.empty() ? std::string() : BRDigest::SHA256Hex(result.certificate);
    if (!fingerprint.empty()) attempt.fingerprint = Spelled(fingerprint);
    if (transport && result.outcome == Outcome::Done) {
        // A pinned certificate is taken as it is: the user has checked it.
        if (result.problems == 0 || trust.Pinned(literal, port, fingerprint)) return transport;
        refusal = "TLS: certificate of " + where + " not trusted: " + Words(result);
        attempt.kind = Attempt::Kind::Untrusted;
    } else {
        refusal = "TLS: handshake with " + where + " failed: " + Failure(result, limit);
        // ProtocolVersion and TimedOut get their own kinds; every other ending counts as Failed.
        attempt.kind = result.outcome == Outcome::ProtocolVersion ? Attempt::Kind::Version
                       : result.outcome == Outcome::TimedOut      ? Attempt::Kind::TimedOut
                                                                  : Attempt::Kind::Failed;
    }
    // Appended to either kind of refusal whenever a certificate came.
    if (!fingerprint.empty()) refusal += "; SHA-256 fingerprint " + Spelled(fingerprint);
    return nullptr;
}
