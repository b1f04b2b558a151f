/*
 * Implements the text helpers the HTTP parsers use. They find the end of framing text and header
 * blocks, treating a NUL byte as an end that can never come, and skip empty lines. They classify
 * token characters through a table built at compile time, compare ASCII case-insensitively, and
 * read decimal numbers with overflow checks. All work on views of the caller's text; only Lower
 * copies.
 */
#include "http/BRHTTPText.h"

#include <cctype>
#include <limits>

// For example, 'b' gives 11, 'F' gives 15 and 'g' gives -1.
int BRHTTPText::HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result views the same characters, so it must not outlive them; CR and LF are not trimmed.
std::string_view BRHTTPText::Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string BRHTTPText::Lower(std::string_view text) {
    std::string lowered(text);
    // The cast keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

BRHTTPText::End BRHTTPText::FindEnd(std::string_view content, std::string_view terminator, size_t& at) {
    // Only the text before the terminator is searched for a NUL: the bytes
    // after it (the body) may hold any.
    at = content.find(terminator);
    // With no terminator, `at` is npos and the whole content is searched: "1a\0" with terminator
    // "\r\n" gives Never, while "1a\r" gives NotYet.
    if (content.substr(0, at).find('\0') != std::string_view::npos) return End::Never;
    return at != std::string_view::npos ? End::Found : End::NotYet;
}

// Trace for "A: 1\r\n\r\nbody": the line after "A: 1" starts at 6 and is empty, so blockEnd steps
// back from 6 to 4 and next is 8.
BRHTTPText::End BRHTTPText::FindHeaderEnd(std::string_view content, size_t& blockEnd, size_t& next) {
    size_t lineStart = 0;
    for (;;) {
        // An empty line: a line end right at the start of a line.
        size_t empty = std::string_view::npos;
        if (content.compare(lineStart, 1, "\n") == 0) empty = 1;
        // Checked after the lone LF so that a CRLF takes both bytes; a lone CR at the end matches
        // neither and leaves the block NotYet.
        if (content.compare(lineStart, 2, "\r\n") == 0) empty = 2;
        if (empty != std::string_view::npos) {
            // The line end of the block's last line goes with the empty line.
            blockEnd = lineStart;
            if (blockEnd > 0 && content[blockEnd - 1] == '\n') --blockEnd;
            if (blockEnd > 0 && content[blockEnd - 1] == '\r') --blockEnd;
            next = lineStart + empty;
            break;
        }
        const size_t lf = content.find('\n', lineStart);
        if (lf == std::string_view::npos) {
            // No further line end has arrived.
            return content.find('\0') != std::string_view::npos ? End::Never : End::NotYet;
        }
        lineStart = lf + 1;
    }
    // A NUL after the empty line belongs to the body and is allowed.
    return content.substr(0, blockEnd).find('\0') != std::string_view::npos ? End::Never : End::Found;
}

// For example, "\r\n\nGET" gives 3, while "\r" gives 0.
size_t BRHTTPText::EmptyLines(std::string_view content) {
    size_t at = 0;
    for (;;) {
        if (content.compare(at, 1, "\n") == 0) {
            at += 1;
        } else if (content.compare(at, 2, "\r\n") == 0) {
            at += 2;
        } else {
            return at;
        }
    }
}

namespace {

// Which bytes are token characters, looked up rather than searched: every
// header name of every part header passes through it.
struct TokenTable {
    bool token[256] = {};
    // Being constexpr, the table is filled at compile time.
    constexpr TokenTable() {
        for (int c = '0'; c <= '9'; ++c) token[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
        for (const char* c = "!#$%&'*+-.^_`|~"; *c != 0; ++c) token[static_cast<unsigned char>(*c)] = true;
    }
};
constexpr TokenTable kTokenTable;

}  // namespace

// The cast maps bytes above 127 to indexes 128 to 255 instead of negative ones.
bool BRHTTPText::IsTokenChar(char c) { return kTokenTable.token[static_cast<unsigned char>(c)]; }

// For example, "gzip, Chunked" holds "chunked": each element is cut at a comma and trimmed before
// comparing.
bool BRHTTPText::HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view element = Trim(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (EqualsIgnoringCase(element, token)) return true;
    }
    return false;
}

// Only A to Z are folded, with no locale, unlike Lower.
bool BRHTTPText::EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Most names come written as they are looked for: one comparison.
    if (a == b) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Accumulates in 64 bits and checks after each digit, so "4294967296" is TooLarge. "12abc" gives
// 12. `value` is set only on Ok.
BRHTTPText::Number BRHTTPText::DecimalU32(std::string_view text, uint32_t& value) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > UINT32_MAX) return Number::TooLarge;
    }
    if (i == 0) return Number::Missing;
    value = static_cast<uint32_t>(v);
    return Number::Ok;
}

BRHTTPText::Number BRHTTPText::DecimalI64(std::string_view text, int64_t& value) {
    size_t i = 0;
    bool negative = false;
    // A sign alone, such as "-", leaves no digits and gives Missing.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first = i;
    // Accumulate as a negative number so that the most negative value fits.
    int64_t v = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Integer division rounds toward zero, here upward, so this holds exactly when v * 10 -
        // digit would fall below the minimum.
        if (v < (kMin + digit) / 10) return Number::TooLarge;
        v = v * 10 - digit;
    }
    if (i == first) return Number::Missing;
    if (!negative) {
        // "-9223372036854775808" fits exactly, but the same digits without the sign cannot be
        // negated.
        if (v == kMin) return Number::TooLarge;
        v = -v;
    }
    value = v;
    return Number::Ok;
}

