/*
 * Builds the immutable pictures that viewers share. Make checks the camera's content type and
 * stamp before the constructor formats the multipart part header once, and StampOf pulls the stamp
 * value back out of a raw header block so that it can be handed to Make. The part header is built
 * only from fields that have already been checked.
 */
#include "Picture.h"

#include <cctype>
#include <cstring>

namespace {

constexpr const char* kStampName = "X-Sent-Monotonic-Us";
constexpr std::size_t kLongestContentType = 128;
constexpr std::size_t kLongestStamp = 20;  // the digits of a 64-bit number

// True for 1 to 128 printable ASCII characters; a CR or LF in the value would end the header line
// inside it.
bool FitsHeaderValue(const std::string& value) {
    if (value.empty() || value.size() > kLongestContentType) return false;
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
    return true;
}

// At most 20 decimal digits and nothing else, e.g. "123456" passes while "-5" or "12 " do not.
bool PlainNumber(const std::string& value) {
    if (value.empty() || value.size() > kLongestStamp) return false;
    for (const char c : value)
        if (c < '0' || c > '9') return false;
    return true;
}

// Compares the first length characters, ignoring case; both strings must hold at least that many.
bool SameName(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

const char* const Picture::kBoundary = "nilo-relay-picture";

Picture::Picture(std::string bytes, std::string contentType, std::string stamp, std::uint64_t seq)
    : bytes(std::move(bytes)),
      contentType(std::move(contentType)),
      stamp(std::move(stamp)),
      seq(seq),
      arrived(Clock::now()) {
    // this-> reaches the members, because the parameters of the same names were moved from.
    partHeader = std::string("--") + kBoundary + "\r\nContent-Type: " + this->contentType +
                 "\r\nContent-Length: " + std::to_string(this->bytes.size()) + "\r\n";
    if (!this->stamp.empty()) partHeader += std::string(kStampName) + ": " + this->stamp + "\r\n";
    partHeader += "\r\n";
}

std::shared_ptr<const Picture> Picture::Make(std::string bytes, const std::string& contentType,
                                             const std::string& stamp, std::uint64_t seq) {
    return std::make_shared<const Picture>(std::move(bytes), FitsHeaderValue(contentType) ? contentType : "image/jpeg",
                                           PlainNumber(stamp) ? stamp : std::string(), seq);
}

std::string Picture::StampOf(const char* headers) {
    if (headers == nullptr) return std::string();
    const std::size_t nameLength = std::strlen(kStampName);
    // Line by line: "Name: value" up to CR LF (or a lone LF).
    for (const char* line = headers; *line != '\0';) {
        const char* end = line;
        while (*end != '\0' && *end != '\n') ++end;
        const std::size_t length = static_cast<std::size_t>(end - line);
        // Only a line whose name ends exactly at the colon matches, so "X-Sent-Monotonic-Us-Other:
        // 1" is skipped.
        if (length > nameLength && line[nameLength] == ':' && SameName(line, kStampName, nameLength)) {
            std::string value(line + nameLength + 1, length - nameLength - 1);
            const std::size_t first = value.find_first_not_of(" \t");
            // A trailing CR is trimmed along with the blanks, so "X-Sent-Monotonic-Us:  42\r"
            // gives "42"; a value of only blanks gives the empty string.
            const std::size_t last = value.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
        line = *end == '\0' ? end : end + 1;
    }
    return std::string();
}
