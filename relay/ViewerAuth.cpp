/*
 * Handles viewer logins for the relay, either HTTP Digest with SHA-256 or MD5, or Basic when the
 * constructor allows it. Check picks the scheme from the Authorization value. Digest answers are
 * parsed, their nonce is checked against the key made at construction, the expected hash is
 * recomputed and compared, and only then is the nonce count recorded. Nonces are stateless:
 * MakeNonce packs the time and random bytes with a truncated HMAC, and NonceAge re-derives that
 * HMAC to accept a nonce and read its age. The only shared state is the count table, which one
 * mutex guards.
 */
#include "ViewerAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <ctime>
#include <stdexcept>

namespace {

constexpr long long kNonceLifetime = 300;   // seconds
// When the table is full, the nonce first seen longest ago is dropped to make room.
constexpr std::size_t kCountsKept = 4096;   // nonces whose counts are remembered
// Must not exceed 64, the number of bits in Counts::seen.
constexpr std::uint32_t kCountWindow = 64;  // counts below the highest that may still come, out of order

// Lowercase, two digits per byte, high nibble first. NonceAge accepts only lowercase digits, so
// nonces must be made with this.
std::string Hex(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Returns the digest as lowercase hex, the form Digest hashes are joined and compared in, and
// throws if OpenSSL fails.
std::string Hash(const EVP_MD* algorithm, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, algorithm, nullptr) != 1)
        throw std::runtime_error("the digest could not be computed");
    return Hex(digest, length);
}

// A length mismatch returns at once; for equal lengths CRYPTO_memcmp takes the same time wherever
// the bytes differ.
bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Matches the scheme case-insensitively and needs a space right after it. For example, "digest
// abc" matches "Digest", but a bare "Digest" does not. Callers rely on this to cut the scheme and
// its space with substr.
bool StartsWithScheme(std::string_view value, std::string_view scheme) {
    if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
            return false;
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// name=value pairs, values tokens or quoted strings, separated by commas;
// false when the list is malformed.
bool ParseParameters(std::string_view text, std::unordered_map<std::string, std::string>& out) {
    // The blank-skipping lambda advances this same index, so the parse is one left-to-right pass.
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    while (true) {
        skipBlanks();
        // Empty list elements are passed over, so "a=1,,b=2" and a trailing comma both parse.
        while (i < text.size() && text[i] == ',') {
            ++i;
            skipBlanks();
        }
        if (i == text.size()) return true;
        const std::size_t nameStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != ' ') ++i;
        // Names are lowercased, so "Nonce" and "nonce" are one parameter, and the duplicate check
        // also catches differently cased repeats.
        std::string name = Lower(std::string(text.substr(nameStart, i - nameStart)));
        skipBlanks();
        // A name must be followed, after optional blanks, by '='; a bare token such as "a, b=1"
        // makes the whole list malformed.
        if (name.empty() || i == text.size() || text[i] != '=') return false;
        ++i;
        skipBlanks();
        std::string value;
        // Inside quotes, a backslash takes the next character literally. A string that reaches the
        // end of the text without its closing quote is malformed.
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < text.size()) {
                    value += text[i++];
                } else {
                    value += c;
                }
            }
            if (!closed) return false;
        } else {
            // An unquoted value runs to the next comma or blank, so it may be empty, as in
            // "a=,b=1".
            const std::size_t valueStart = i;
            while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') ++i;
            value = std::string(text.substr(valueStart, i - valueStart));
        }
        if (out.count(name) != 0) return false;  // a parameter given twice
        out.emplace(std::move(name), std::move(value));
    }
}

// Basic credentials: padded base64 (OpenSSL's decoder), nothing else.
bool Base64Decode(std::string_view text, std::string& out) {
    // Only padded base64 is accepted, so the length must be a non-zero multiple of 4.
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    // Every 4 characters decode to 3 bytes.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The decoder counts the padding's bytes as zeros.
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) return false;
    // Example: 8 characters ending in "==" fill 6 bytes, and the 2 padding zeros are cut, leaving
    // 4 bytes.
    bytes.resize(bytes.size() - padding);
    out = std::move(bytes);
    return true;
}

}  // namespace

ViewerAuth::ViewerAuth(std::string user, std::string password, bool basicAllowed)
    : user(std::move(user)), password(std::move(password)), basicAllowed(basicAllowed) {
    // The HMAC key is random for each instance. Nonces made by another instance or an earlier run
    // fail NonceAge and are denied, not answered as stale.
    unsigned char opaqueBytes[16];
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 || RAND_bytes(opaqueBytes, sizeof opaqueBytes) != 1)
        throw std::runtime_error("no random bytes for the login's nonces");
    // The opaque value is fixed for the instance and only echoed in challenges; checks never read
    // it back.
    opaque = Hex(opaqueBytes, sizeof opaqueBytes);
}

std::string ViewerAuth::MakeNonce() const {
    // The time it was made and 8 random bytes, then a keyed hash of both.
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    unsigned char made[16];
    // The time is stored big-endian in the first 8 bytes, the order NonceAge rebuilds it in.
    for (int i = 0; i < 8; ++i) made[i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    if (RAND_bytes(made + 8, 8) != 1) throw std::runtime_error("no random bytes for a nonce");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), made, sizeof made, mac, &length);
    // 32 hex digits of time and random bytes, then the first 16 HMAC-SHA256 bytes as 32 more, for
    // 64 characters in all.
    return Hex(made, sizeof made) + Hex(mac, 16);
}

bool ViewerAuth::NonceAge(const std::string& nonce, long long& age) const {
    // Anything but 64 lowercase hex digits is refused before std::stoi, so the parse below cannot
    // throw.
    if (nonce.size() != 64 || nonce.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    unsigned char made[16];
    std::uint64_t issued = 0;
    for (std::size_t i = 0; i < sizeof made; ++i) {
        made[i] = static_cast<unsigned char>(std::stoi(nonce.substr(2 * i, 2), nullptr, 16));
        // Rebuilds the big-endian time from the first 8 bytes.
        if (i < 8) issued = (issued << 8) | made[i];
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), made, sizeof made, mac, &length);
    // The nonce is ours only if its last 32 digits equal the HMAC recomputed over its first 16
    // bytes.
    if (!SameSecret(nonce.substr(32), Hex(mac, 16))) return false;
    age = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(issued);
    // Up to 5 seconds in the future is accepted, and the age may then be negative.
    return age >= -5;  // a clock stepped back a little is no reason to refuse
}

bool ViewerAuth::FreshCount(const std::string& nonce, std::uint32_t count) {
    const std::lock_guard<std::mutex> hold(countsLock);
    auto found = counts.find(nonce);
    if (found == counts.end()) {
        // Only a nonce not yet in the table can evict; countOrder and counts always hold the same
        // nonces.
        if (counts.size() >= kCountsKept) {
            counts.erase(countOrder.front());
            countOrder.pop_front();
        }
        countOrder.push_back(nonce);
        // The first count seen becomes the highest, and bit 0 marks it used.
        counts[nonce] = Counts{count, 1};
        return true;
    }
    Counts& c = found->second;
    // Example: highest 10, count 12 gives shift 2. The old bits move up two places, so bit 2 now
    // means 10, and bit 0 marks 12.
    if (count > c.highest) {
        const std::uint32_t shift = count - c.highest;
        // Shifting a 64-bit value by 64 or more is undefined in C++, so a jump that large clears
        // the history instead.
        c.seen = shift >= 64 ? 0 : c.seen << shift;
        c.seen |= 1;
        c.highest = count;
        return true;
    }
    const std::uint32_t below = c.highest - count;
    // Example: highest 12, count 11 gives below 1. It is accepted once if bit 1 is clear; a second
    // 11, or any count 64 or more below the highest, is refused.
    if (below >= kCountWindow || (c.seen >> below & 1) != 0) return false;
    c.seen |= std::uint64_t{1} << below;
    return true;
}

ViewerAuth::Verdict ViewerAuth::Check(std::string_view method, std::string_view target,
                                      std::string_view authorization) {
    // With no user configured, every request passes, whatever its Authorization value.
    if (!Required()) return Verdict::Granted;
    if (StartsWithScheme(authorization, "Digest"))
        return CheckDigest(method, target, authorization.substr(7));
    // Basic credentials are looked at only when allowed; otherwise a Basic header falls through to
    // Denied.
    if (basicAllowed && StartsWithScheme(authorization, "Basic") && CheckBasic(authorization.substr(6)))
        return Verdict::Granted;
    return Verdict::Denied;
}

ViewerAuth::Verdict ViewerAuth::CheckDigest(std::string_view method, std::string_view target,
                                            std::string_view text) {
    std::unordered_map<std::string, std::string> p;
    if (!ParseParameters(text, p)) return Verdict::Denied;
    // Every parameter used below must be present; opaque and algorithm are optional.
    for (const char* needed : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"})
        if (p.count(needed) == 0) return Verdict::Denied;
    // With no algorithm parameter the answer is taken as MD5. Any name other than "sha-256" or
    // "md5" is denied.
    const std::string algorithmName = p.count("algorithm") != 0 ? Lower(p["algorithm"]) : "md5";
    const EVP_MD* algorithm = algorithmName == "sha-256" ? EVP_sha256() : algorithmName == "md5" ? EVP_md5() : nullptr;
    // The answer must be for this realm and for exactly the target being requested, so it cannot
    // be reused for another resource.
    if (algorithm == nullptr || p["qop"] != "auth" || p["realm"] != kRealm || p["uri"] != target) return Verdict::Denied;
    const std::string& nc = p["nc"];
    // The nonce count must be exactly 8 hex digits, so std::stoul below cannot throw and the value
    // fits in 32 bits.
    if (nc.size() != 8 || nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return Verdict::Denied;
    long long age = 0;
    if (!NonceAge(p["nonce"], age)) return Verdict::Denied;
    // The user's hash is formed from the configured user, not the one sent; a different username
    // fails the comparison below either way.
    const std::string ha1 = Hash(algorithm, user + ":" + kRealm + ":" + password);
    const std::string ha2 = Hash(algorithm, std::string(method) + ":" + p["uri"]);
    const std::string expected = Hash(algorithm, ha1 + ":" + p["nonce"] + ":" + nc + ":" + p["cnonce"] + ":auth:" + ha2);
    // The user name is compared like the answer, so that neither shows by
    // its timing which part was wrong.
    const bool userRight = SameSecret(p["username"], user);
    // The expected hash is lowercase hex, so an answer sent in uppercase is still accepted.
    const bool answerRight = SameSecret(Lower(p["response"]), expected);
    if (!userRight || !answerRight) return Verdict::Denied;
    // Stale is returned only to a correct answer, and the count is not recorded, so the retry with
    // a fresh nonce is unaffected.
    if (age > kNonceLifetime) return Verdict::Stale;
    // The count is recorded only after every other check passed, so a wrong answer does not use up
    // a count.
    if (!FreshCount(p["nonce"], static_cast<std::uint32_t>(std::stoul(nc, nullptr, 16)))) return Verdict::Denied;
    return Verdict::Granted;
}

bool ViewerAuth::CheckBasic(std::string_view credentials) const {
    while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
    std::string decoded;
    if (!Base64Decode(credentials, decoded)) return false;
    // The decoded text must be exactly "user:password", byte for byte.
    return SameSecret(decoded, user + ":" + password);
}

std::vector<std::string> ViewerAuth::Challenges(bool stale) const {
    std::vector<std::string> challenges;
    // Both Digest challenges carry the same nonce, and SHA-256 is listed before MD5.
    const std::string nonce = MakeNonce();
    for (const char* algorithm : {"SHA-256", "MD5"})
        challenges.push_back(std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", algorithm=" + algorithm +
                             ", nonce=\"" + nonce + "\", opaque=\"" + opaque + "\"" + (stale ? ", stale=true" : ""));
    if (basicAllowed) challenges.push_back(std::string("Basic realm=\"") + kRealm + "\", charset=\"UTF-8\"");
    return challenges;
}
