/*
 * One mutex guards the stream; Take returns all text and restarts it empty.
 */
#include "diag/BRProtocolLog.h"

void BRProtocolLog::Entry(std::string_view entry) {
    std::lock_guard<std::mutex> hold(lock);
    const std::streamoff held = text.tellp();
    // The 2 counts both line ends; an empty log accepts even an oversized entry.
    if (held > 0 && held + static_cast<std::streamoff>(entry.size()) + 2 > kLimit) return;
    text << '\n' << entry << '\n';
}

std::string BRProtocolLog::Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::string taken = text.str();
    text.str(std::string());
    text.clear();
    return taken;
}
