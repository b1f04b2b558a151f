#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/BRHTTPDecoder.h"

// Cuts a multipart/x-mixed-replace stream into parts. Each part reaches the
// output as its length (4 bytes, least significant first) followed by exactly
// that many content bytes; delimiter lines and part headers are dropped, and
// each part header goes to the log.
//
// Real servers do not all write the stream by the book, so the delimiters
// decide where a part ends:
// - a part whose header has no Content-Length is held until the next
//   delimiter line (or the end of the body);
// - a part with a Content-Length up to kHoldLimit is held until it is known
//   to be right: it is handed out as soon as its bytes and the line end after
//   them have come; a delimiter inside the announced bytes ends it there; and
//   when the announced bytes are followed by neither a line end nor a
//   delimiter, the part runs on to the next delimiter;
// - a larger Content-Length is trusted and its bytes pass as they come.
// Anything before the first delimiter and between parts (a preamble of any
// length, extra blank lines) is skipped, up to kHoldLimit bytes. A body that
// starts with a part's header fields instead of a delimiter, as some cameras
// send it, has them read as the first part's header (see LeadingFields). An
// empty part (Content-Length: 0) is handed out as a record of length 0 and
// the stream goes on. The close delimiter ends the stream; so does the end of
// the body right after an empty part, which some servers send as their last.
class BRHTTPMultipartDecoder : public BRHTTPDecoder {
public:
    using Log = std::function<void(std::string_view)>;

    // parameter: the Content-Type's boundary parameter, unquoted. Delimiter
    // lines are "--" and the parameter; a parameter that itself starts with
    // "--" also delimits on its own, as some cameras write it.
    BRHTTPMultipartDecoder(const std::string& parameter, Log log);

    BRHTTPDecode Decode(BRDataBuffer& in, BRDataBuffer& out) override;
    BRHTTPDecode Finish(BRDataBuffer& in, BRDataBuffer& out, bool explicitEnd) override;
    uint32_t Remaining() const override;
    uint32_t Straight() const override { return state == State::Passing ? length : 0; }
    uint32_t Took(uint32_t n, BRHTTPDecode& result) override;

    // The most bytes between two parts: line ends, delimiter line, part header.
    static constexpr uint32_t kHeaderLimit = 8192;
    // The largest part held back until its end is known.
    static constexpr uint32_t kHoldLimit = 16 * 1024 * 1024;

private:
    // Start: nothing of the body seen yet; Seek: looking for the next
    // delimiter line and the part header after it; Held, Passing: a part's
    // bytes (see above).
    enum class State { Start, Seek, Held, Passing, Ended };
    enum class Match { None, Partial, Line, Close };
    enum class Opening { Undecided, Fields, Preamble };

    // Looks for a delimiter in text at or after `from`; sets `start` to where
    // it begins and `lineEnd` past its line end (Line), `start` alone
    // (Close, or Partial: the bytes so far might become one) and `resume` to
    // where a later search must start again.
    Match FindDelimiter(std::string_view text, size_t from, size_t& start, size_t& lineEnd, size_t& resume) const;
    // Whether the body, whose first bytes text holds, starts with the first
    // part's header fields; sets blockEnd and next as FindHeaderEnd does.
    Opening LeadingFields(std::string_view text, size_t& blockEnd, size_t& next) const;
    // Skips to the next delimiter line and reads the part header after it;
    // `used`: the bytes taken from the front of text.
    BRHTTPDecode ReadPartHeader(std::string_view text, size_t& used, BRDataBuffer& out);
    // Starts the part whose header fields block holds.
    BRHTTPDecode StartPart(std::string_view block, BRDataBuffer& out);
    // How a held part ends, if that can be told yet: sets `length`.
    bool HeldPartEnds(std::string_view part, size_t& length);
    void HandOut(BRDataBuffer& out, uint32_t recordLength, std::string_view bytes);
    // Goes on to look for the next part, from the front of the input.
    void SeekNext();

    std::string needle;  // what every delimiter contains: "--" and the parameter, or the parameter
    bool dashedParameter;
    Log log;

    State state = State::Start;
    bool lengthKnown = false;
    bool announcedEmpty = false;  // the current part's header says Content-Length: 0
    bool lastPartEmpty = false;   // the last part handed out was such an empty part
    uint32_t length = 0;          // Held: the announced length; Passing: bytes still to pass
    size_t resumeAt = 0;          // Seek, Held: where the search for a delimiter goes on
    uint64_t skipped = 0;         // Seek: bytes dropped since the last part header
};
