#include "ResponseStatus.h"

#include <algorithm>

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ResponseStatus::Take(std::string_view text) {
    // Every line that starts "HTTP/" followed by a version, a space and
    // three digits: a field line cannot (a field name has no '/'), nor can a
    // request line or a part header.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view candidate = text.substr(start, end - start);
        start = end + 1;
        if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
        if (candidate.compare(0, 5, "HTTP/") != 0) continue;
        const size_t space = candidate.find(' ');
        if (space == std::string_view::npos || candidate.size() < space + 4 || !Digit(candidate[space + 1]) ||
            !Digit(candidate[space + 2]) || !Digit(candidate[space + 3]))
            continue;
        if (candidate.size() > space + 4 && candidate[space + 4] != ' ') continue;
        code = (candidate[space + 1] - '0') * 100 + (candidate[space + 2] - '0') * 10 + (candidate[space + 3] - '0');
        line.assign(candidate.substr(0, std::min(candidate.size(), kLineLimit)));
        // A server's text must not drive the terminal.
        std::replace_if(
            line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    }
}

void ResponseStatus::Reset() {
    code = 0;
    line.clear();
}
