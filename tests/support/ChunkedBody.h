#pragma once

// A body in chunked transfer coding, as the tests' scripted servers send it.

#include <cstdio>
#include <string>

namespace testsupport {

// The body cut every `size` bytes wherever that falls; without its last
// chunk when `last` is false.
inline std::string Chunked(const std::string& body, size_t size, bool last = true) {
    std::string coded;
    for (size_t i = 0; i < body.size(); i += size) {
        const std::string piece = body.substr(i, size);
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        coded += line + piece + "\r\n";
    }
    return last ? coded + "0\r\n\r\n" : coded;
}

}  // namespace testsupport
