#pragma once

// Sources of the reading interface as the tests open them, and what they
// handed out.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nilo_read.h"

namespace readtest {

using OptionList = std::vector<std::pair<std::string, std::string>>;

// A source with these options; closed when the test is done with it.
class Source {
public:
    explicit Source(const std::string& url, const OptionList& options = {}) {
        nilo_options* o = nilo_options_new();
        for (const auto& [key, value] : options)
            EXPECT_EQ(nilo_options_set(o, key.c_str(), value.c_str()), NILO_OK) << nilo_options_reason(o);
        source = nilo_new(url.c_str(), o);
        nilo_options_free(o);
    }
    ~Source() { nilo_close(source); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    nilo_source* get() const { return source; }
    std::string Reason() const { return nilo_reason(source); }

private:
    nilo_source* source = nullptr;
};

// What a source handed out until it stopped doing so.
struct Read {
    std::vector<std::string> parts;
    std::vector<uint64_t> seqs;
    std::vector<unsigned> flags;
    std::vector<std::string> types;
    int last = NILO_OK;  // the first status that was not NILO_OK (NILO_OK: `most` parts came)
    std::string reason;

    std::string All() const {
        std::string all;
        for (const std::string& p : parts) all += p;
        return all;
    }
};

// Up to `most` parts, each waited for at most timeoutMs (-1: read-timeout).
inline Read ReadParts(nilo_source* source, size_t most = SIZE_MAX, int timeoutMs = -1) {
    Read read;
    nilo_part part;
    while (read.parts.size() < most) {
        const int status = nilo_next_for(source, &part, timeoutMs);
        if (status != NILO_OK) {
            read.last = status;
            read.reason = nilo_reason(source);
            break;
        }
        read.parts.emplace_back(reinterpret_cast<const char*>(part.data), part.size);
        read.seqs.push_back(part.seq);
        read.flags.push_back(part.flags);
        read.types.emplace_back(part.content_type);
    }
    return read;
}

}  // namespace readtest
