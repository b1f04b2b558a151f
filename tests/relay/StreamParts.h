#pragma once

// A multipart body as a file or string holds it (curl's output, say), cut
// into its parts by their Content-Length, with checks that every part is
// framed as the relay frames it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace relaytest {

struct StreamPart {
    std::string header;  // the delimiter line and fields, through the empty line
    std::string bytes;
};

// The parts of body, whose delimiter lines are "--" boundary; stops at the
// close delimiter or where the body ends, a part cut short there dropped.
// framingError: what was wrong, or "".
inline std::vector<StreamPart> CutParts(const std::string& body, const std::string& boundary,
                                        std::string& framingError) {
    std::vector<StreamPart> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t at = 0;
    framingError.clear();
    while (at < body.size()) {
        if (body.compare(at, delimiter.size() + 2, delimiter + "--") == 0) break;
        const std::size_t end = body.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        StreamPart part;
        part.header = body.substr(at, end + 4 - at);
        if (part.header.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) {
            framingError = "a part does not start with its delimiter line";
            break;
        }
        const std::size_t length = part.header.find("\r\nContent-Length: ");
        if (length == std::string::npos) {
            framingError = "a part without Content-Length";
            break;
        }
        const std::size_t size = std::stoul(part.header.substr(length + 18));
        if (end + 4 + size + 2 > body.size()) break;  // cut short
        part.bytes = body.substr(end + 4, size);
        if (body.compare(end + 4 + size, 2, "\r\n") != 0) {
            framingError = "a part's bytes are not followed by CR LF";
            break;
        }
        at = end + 4 + size + 2;
        parts.push_back(std::move(part));
    }
    return parts;
}

// Checks that the pictures are frames of the loop `frames` one after the
// other, none skipped or repeated (the first may be any).
inline void ExpectConsecutiveFrames(const std::vector<std::string>& pictures, const std::vector<std::string>& frames) {
    ASSERT_FALSE(pictures.empty());
    auto first = std::find(frames.begin(), frames.end(), pictures[0]);
    ASSERT_NE(first, frames.end()) << "the first picture is none of the camera's";
    std::size_t expected = static_cast<std::size_t>(first - frames.begin());
    for (std::size_t k = 0; k < pictures.size(); ++k, expected = (expected + 1) % frames.size())
        ASSERT_TRUE(pictures[k] == frames[expected]) << "picture " << k << " is not frame " << expected;
}

}  // namespace relaytest
