#include "diag/BRProtocolLog.h"

void BRProtocolLog::Entry(std::string_view entry) {
    const std::streamoff held = text.tellp();
    if (held > 0 && held + static_cast<std::streamoff>(entry.size()) + 2 > kLimit) return;
    text << '\n' << entry << '\n';
}

std::string BRProtocolLog::Take() {
    std::string taken = text.str();
    text.str(std::string());
    text.clear();
    return taken;
}
