/*
 * Masks a camera's credentials in free text, and for viewers certificate fingerprints too. The
 * constructor collects the secrets once and sorts them longest first; ForLog replaces any URL
 * userinfo with "***" and then every known secret wherever it appears, and ForViewer runs ForLog
 * before removing fingerprints.
 */
#include "SecretMask.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kMasked = "***";

// Decodes each %XX that has two hex digits, e.g. "p%40ss" becomes "p@ss"; a % without two hex
// digits after it is kept as it is.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void ReplaceAll(std::string& text, const std::string& what) {
    if (what.empty()) return;
    // The search resumes after the inserted "***" (three characters), so the mask itself is never
    // searched again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 3))
        text.replace(at, what.size(), kMasked);
}

// "scheme://anything@" up to the authority's end: the userinfo goes.
void MaskUserInfo(std::string& text) {
    for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
        const std::size_t start = at + 3;
        const std::size_t end = text.find_first_of("/?# \t\r\n\"'", start);
        const std::size_t authorityEnd = end == std::string::npos ? text.size() : end;
        const std::size_t atSign = text.rfind('@', authorityEnd);
        // An '@' found before the authority's start is not part of this URL's userinfo, e.g. one
        // in an earlier word.
        if (atSign == std::string::npos || atSign < start) continue;
        text.replace(start, atSign - start, kMasked);
    }
}

bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// SHA-256 fingerprints: 32 hex pairs separated by colons, or 64 hex digits.
void MaskFingerprints(std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && (Hex(text[j]) || text[j] == ':')) ++j;
        std::size_t digits = 0;
        for (std::size_t k = i; k < j; ++k) digits += Hex(text[k]);
        if (digits >= 64) {
            out += "(a certificate fingerprint)";
        } else {
            out.append(text, i, j - i);
        }
        // A character that starts no run is copied on its own, so the loop always advances.
        if (j == i) out += text[j++];
        i = j;
    }
    text = out;
}

}  // namespace

SecretMask::SecretMask(const CameraSettings& camera) {
    auto add = [this](const std::string& secret) {
        if (secret.empty()) return;
        secrets.push_back(secret);
        const std::string decoded = PercentDecoded(secret);
        if (decoded != secret) secrets.push_back(decoded);
    };
    add(camera.user);
    add(camera.password);
    const std::size_t scheme = camera.url.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = camera.url.find_first_of("/?#", start);
        const std::string authority = camera.url.substr(start, end == std::string::npos ? end : end - start);
        const std::size_t atSign = authority.rfind('@');
        if (atSign != std::string::npos) {
            const std::string userInfo = authority.substr(0, atSign);
            add(userInfo);
            const std::size_t colon = userInfo.find(':');
            add(userInfo.substr(0, colon));
            if (colon != std::string::npos) add(userInfo.substr(colon + 1));
        }
    }
    // Longest first: given "pass" and "password", "password" is masked whole instead of leaving
    // "***word".
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretMask::ForLog(std::string text) const {
    MaskUserInfo(text);
    for (const std::string& secret : secrets) ReplaceAll(text, secret);
    return text;
}

std::string SecretMask::ForViewer(std::string text) const {
    text = ForLog(std::move(text));
    MaskFingerprints(text);
    return text;
}
