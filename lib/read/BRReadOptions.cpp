/*
 * Checks and stores the options of one source one key at a time. Set matches the key, parses the
 * value with the helpers above, and writes it into the Settings only when it passes; otherwise
 * Refuse fills the reason and Set returns false. Conflict checks what spans keys, namely
 * credentials beside an Authorization header. For "header" it runs on a copy before the line is
 * kept, and for user and password after the value is stored, clearing that value on a conflict.
 * SecretHeader tells logs which header values to mask.
 */
#include "read/BRReadOptions.h"

#include <algorithm>

#include "http/BRHTTPText.h"
#include "tls/BRTLSTrust.h"

namespace {

// A whole number of milliseconds (or bytes) from `least` to `most`.
bool Number(std::string_view text, int64_t least, int64_t most, int64_t& value) {
    // At most 12 digits keeps value * 10 from overflowing int64_t before the range check, and
    // empty text, signs and blanks are refused. With 0 to 86400000, "30000" gives 30000 and true,
    // while "90000000" is parsed but is above a day, so false.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value >= least && value <= most;
}

// Case is ignored, so "TRUE", "Yes" and "Off" all match; any other text, empty included, leaves
// value untouched and returns false.
bool Flag(std::string_view text, bool& value) {
    const std::string lower = BRHTTPText::Lower(text);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        value = true;
        return true;
    }
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        value = false;
        return true;
    }
    return false;
}

// No control characters: they would break the request's lines.
bool PlainText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Tab (0x09) counts as a control character here, so header values allow it separately.
        return u < 0x20 || u == 0x7F;
    });
}

// Request lines the library writes itself, or that would change how the
// request is framed.
bool ReservedHeader(std::string_view name) {
    // Compared ignoring case, so "content-length" is reserved as well.
    for (const char* reserved : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
        if (BRHTTPText::EqualsIgnoringCase(name, reserved)) return true;
    return false;
}

}  // namespace

bool BRReadOptions::Refuse(std::string_view key, const std::string& why) {
    // The reason always starts with the key, e.g. "max-part: '0' is not a whole number of bytes
    // from 1 to ...".
    reason = std::string(key) + ": " + why;
    return false;
}

bool BRReadOptions::Set(std::string_view key, std::string_view value) {
    reason.clear();
    // Checked before the key is matched, so an over-long value for an unknown key is refused for
    // its length.
    if (value.size() > kMostText) return Refuse(key, "value longer than " + std::to_string(kMostText) + " bytes");
    int64_t number = 0;
    const std::string ms = " is not a whole number of milliseconds from ";
    const std::string quoted = "'" + std::string(value) + "'";
    if (key == "connect-timeout") {
        if (!Number(value, 1, kMostMilliseconds, number))
            return Refuse(key, quoted + ms + "1 to " + std::to_string(kMostMilliseconds));
        // The upper bound of 86400000 fits in int32_t, so the cast keeps the value.
        settings.connectMs = static_cast<int32_t>(number);
    } else if (key == "read-timeout" || key == "stall-timeout") {
        // Unlike connect-timeout, 0 is accepted; for stall-timeout it means never.
        if (!Number(value, 0, kMostMilliseconds, number))
            return Refuse(key, quoted + ms + "0 to " + std::to_string(kMostMilliseconds));
        (key == "read-timeout" ? settings.readMs : settings.stallMs) = static_cast<int32_t>(number);
    } else if (key == "poll") {
        if (!Number(value, 0, kMostMilliseconds, number))
            return Refuse(key, quoted + ms + "0 (off) to " + std::to_string(kMostMilliseconds));
        settings.pollMs = number;
    } else if (key == "max-part") {
        if (!Number(value, 1, kMostPart, number))
            return Refuse(key, quoted + " is not a whole number of bytes from 1 to " + std::to_string(kMostPart));
        settings.maxPart = static_cast<uint32_t>(number);
    } else if (key == "reconnect" || key == "newest") {
        bool flag = false;
        // The message says "1 or 0", but the words true, yes and on, and false, no and off, are
        // taken too.
        if (!Flag(value, flag)) return Refuse(key, quoted + " is not 1 or 0");
        (key == "reconnect" ? settings.reconnect : settings.newest) = flag;
    } else if (key == "ca-file") {
        if (value.empty() || !PlainText(value)) return Refuse(key, "not a file name");
        settings.caFile = std::string(value);
        // Either key sets trustGiven, so ca-file and pin together replace the environment's trust.
        settings.trustGiven = true;
    } else if (key == "pin") {
        // Parsed with no CA file only to check the pin; the parsed trust is thrown away.
        const BRTLSTrust check = BRTLSTrust::From(nullptr, std::string(value).c_str());
        if (value.empty() || !check.Problem().empty())
            return Refuse(key, quoted + " is not a SHA-256 fingerprint (64 hex digits, alone or as host=FP)");
        // Pins accumulate, separated by one blank: setting "A" then "B" gives "A B".
        settings.pins += (settings.pins.empty() ? "" : " ") + std::string(value);
        settings.trustGiven = true;
    } else if (key == "user" || key == "password") {
        if (!PlainText(value)) return Refuse(key, "holds a control character");
        if (key == "user") {
            settings.user = std::string(value);
            settings.userGiven = true;
        } else {
            settings.password = std::string(value);
            settings.passwordGiven = true;
        }
    } else if (key == "header") {
        // Without a colon, substr(0, npos) takes the whole value as the name, and the npos test
        // refuses it.
        const size_t colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        if (colon == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), BRHTTPText::IsTokenChar))
            return Refuse(key, "'" + std::string(value.substr(0, 64)) + "' is not a line 'Name: value'");
        const std::string_view text = BRHTTPText::Trim(value.substr(colon + 1));
        if (!std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || PlainText({&c, 1}); }))
            return Refuse(key, "the value of " + std::string(name) + " holds a line break or control character");
        if (ReservedHeader(name)) return Refuse(key, std::string(name) + " is written by the library itself");
        if (settings.headers.size() >= kMostHeaders)
            return Refuse(key, "more than " + std::to_string(kMostHeaders) + " header lines");
        // The stored line is rebuilt as name, ": " and the trimmed value, whatever spacing was
        // given.
        std::string line = std::string(name) + ": " + std::string(text);
        // Conflict is tried on a copy, so a refusal leaves the header list unchanged.
        Settings next = settings;
        next.headers.push_back(line);
        const std::string conflict = Conflict(next);
        if (!conflict.empty()) return Refuse(key, conflict);
        settings.headers.push_back(std::move(line));
    } else {
        reason = "unknown option '" + std::string(key.substr(0, 64)) + "'";
        return false;
    }
    if (key == "user" || key == "password") {
        const std::string conflict = Conflict(settings);
        if (!conflict.empty()) {
            // Undo: the options stay as they were.
            (key == "user" ? settings.userGiven : settings.passwordGiven) = false;
            (key == "user" ? settings.user : settings.password).clear();
            return Refuse(key, conflict);
        }
    }
    return true;
}

std::string BRReadOptions::Conflict(const Settings& s) {
    // Without credentials no header can conflict.
    if (!s.userGiven && !s.passwordGiven) return std::string();
    for (const std::string& line : s.headers) {
        // The header's name is the text before its first colon, compared ignoring case.
        if (BRHTTPText::EqualsIgnoringCase(std::string_view(line).substr(0, line.find(':')), "Authorization"))
            return "an Authorization header cannot go with user and password";
    }
    return std::string();
}

bool BRReadOptions::SecretHeader(std::string_view name) {
    const std::string lower = BRHTTPText::Lower(name);
    if (lower == "cookie") return true;
    // A substring match on the lowered name, so "X-Api-Key" and "Proxy-Authorization" are masked
    // as well.
    for (const char* word : {"auth", "key", "token", "secret", "pass", "session"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}
