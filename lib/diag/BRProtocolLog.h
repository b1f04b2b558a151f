#pragma once

#include <ios>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

// The protocol traffic of one source (the requests, the response and part
// headers), kept until the caller takes it. A multipart stream logs every
// part header for as long as it runs, and a caller need never take the log:
// it must not cost memory that grows with the stream. An entry that would
// take the log past the limit is dropped whole, so the first entries (the
// request and the response header) stay.
class BRProtocolLog {
public:
    // Writes one entry: a line end, the text and a line end.
    void Entry(std::string_view text);
    // Everything written since the last Take, which empties the log.
    std::string Take();

    // Writes as a text stream does, without the entry's line ends or its limit.
    template <class T>
    BRProtocolLog& operator<<(const T& value) {
        std::lock_guard<std::mutex> hold(lock);
        text << value;
        return *this;
    }

    // The most log text kept between two takes.
    static constexpr std::streamoff kLimit = 64 * 1024;

private:
    std::mutex lock;
    std::ostringstream text;
};
