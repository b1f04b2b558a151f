#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/BRHTTPDecoder.h"
#include "http/BRHTTPFields.h"

class BRHTTPOutput;

// Cuts a multipart/x-mixed-replace stream into parts. Each part reaches the
// output as its length (4 bytes, least significant first) followed by exactly
// that many content bytes; delimiter lines and part headers are dropped, and
// each part header goes to the log.
//
// The decoder reads the body's bytes where the reader received them and
// takes them off the front as it goes; a part's bytes are handed out from
// there, as far as the output has room, so that they are copied once.
//
// Real servers do not all write the stream by the book, so the delimiters
// decide where a part ends:
// - a part whose header has no Content-Length is held until the next
//   delimiter line (or the end of the body);
// - a part with a Content-Length up to kHoldLimit is held until its bytes
//   and the two after them have come, and checked there: a line end (or a
//   delimiter line right after the bytes, or a lone LF and one) makes the
//   length right, and the part is handed out at once, its bytes unsearched;
//   anything else makes it wrong, and the part runs to the first delimiter
//   line in it or after it, as a part without a length does. So does a part
//   whose body ends before the check;
// - a larger Content-Length is trusted and its bytes pass as they come.
// Anything before the first delimiter and between parts (a preamble of any
// length, extra blank lines) is skipped, up to kHoldLimit bytes. A body that
// starts with a part's header fields instead of a delimiter, as some cameras
// send it, has them read as the first part's header (see LeadingFields). An
// empty part (Content-Length: 0) is handed out as a record of length 0 and
// the stream goes on. The close delimiter ends the stream; so does the end of
// the body right after an empty part, which some servers send as their last.
//
// An output that takes whole parts (BRHTTPOutput::TakesParts) gets each part
// whole where it lies, with its header, and never a part whose end is not
// certain: a part cut short, or one without a length that the body's end
// cut off, fails the stream instead.
class BRHTTPMultipartDecoder {
public:
    using Log = std::function<void(std::string_view)>;

    // parameter: the Content-Type's boundary parameter, unquoted. Delimiter
    // lines are "--" and the parameter; a parameter that itself starts with
    // "--" also delimits on its own, as some cameras write it.
    BRHTTPMultipartDecoder(const std::string& parameter, Log log);

    // Cuts what it can from the front of `in`, the body bytes not yet taken,
    // and sets `used` to how many of them it has taken off. Hands out part
    // lengths and bytes while `out` has room; NeedMore when it needs more
    // input, or more room (HasOutput).
    BRHTTPDecode Decode(std::string_view in, size_t& used, BRHTTPOutput& out);
    // The body has ended after `in`; `explicitEnd` says whether its framing
    // marked the end (a last chunk) rather than the peer closing. Hands out
    // what it holds where that is sound (`out` must take everything), and
    // says whether the stream is complete.
    BRHTTPDecode Finish(std::string_view in, size_t& used, BRHTTPOutput& out, bool explicitEnd);
    // Whether it has part bytes ready that the output had no room for.
    bool HasOutput() const { return state == State::Out; }
    // Bytes still due in the current part; 0 where that is not known.
    uint32_t Remaining() const;
    // Holds parts of at most `limit` bytes (at most kHoldLimit) before their
    // end is known; a part held past it fails the stream (Overlong), and a
    // longer announced length passes as it comes.
    void SetHoldLimit(uint32_t limit);
    // The stream failed on a part longer than the hold limit.
    bool Overlong() const { return overlong; }
    // The output takes whole parts: each part's header block and
    // Content-Type are kept for it.
    void KeepPartHeaders() { keepHeaders = true; }
    // How many more bytes a large held part needs before its length can be
    // checked, where `held` bytes of it have come: a reader that receives no
    // more than that (and a little) starts the next part at the front of its
    // buffer. 0 for small parts and where it does not know.
    uint32_t Wanted(size_t held) const;

    // The most bytes between two parts: line ends, delimiter line, part header.
    static constexpr uint32_t kHeaderLimit = 8192;
    // The largest part held back until its end is known.
    static constexpr uint32_t kHoldLimit = 16 * 1024 * 1024;
    // The smallest part that Wanted names a size for: several smaller ones
    // come in one receive.
    static constexpr uint32_t kLargePart = 16 * 1024;

private:
    // Start: nothing of the body seen yet; Seek: looking for the next
    // delimiter line and the part header after it; Held: a part's bytes
    // coming in, its end not known yet; Out: a part whose length is known,
    // its length and bytes being handed out (a trusted length's as they
    // come).
    enum class State { Start, Seek, Held, Out, Ended };
    enum class Match { None, Partial, Line, Close };
    enum class Opening { Undecided, Fields, Preamble };
    enum class Check { Right, Wrong, NotYet };

    // Where the delimiter's needle starts in text, at or after `from`, or
    // npos.
    size_t FindNeedle(std::string_view text, size_t from) const;
    // What follows a needle that ends at `at`: "--" closes the stream; blanks
    // and a line end make a delimiter line (`lineEnd` set past it); Partial
    // while text ends before that can be told; None for anything else.
    static Match AfterNeedle(std::string_view text, size_t at, size_t& lineEnd);
    // Whether a delimiter begins right at `at` (the needle there, or "--" and
    // the needle for a parameter with dashes of its own).
    Match DelimiterAt(std::string_view text, size_t at, size_t& lineEnd) const;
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
    BRHTTPDecode ReadPartHeader(std::string_view text, size_t& used);
    // Starts the part whose header fields block holds.
    BRHTTPDecode StartPart(std::string_view block);
    // What the bytes right after a held part's announced length say.
    Check CheckLength(std::string_view part) const;
    // How a held part ends, if that can be told yet: sets `length`. With
    // `ended`, no more bytes will come.
    bool HeldPartEnds(std::string_view part, bool ended, size_t& length);
    // The part's length is known: its record and bytes go out next.
    void HandOut(uint32_t recordLength);
    // Puts as much of the current part as `out` takes from the front of
    // text; true once all of it is out.
    bool PutPart(std::string_view text, size_t& used, BRHTTPOutput& out);
    // PutPart for an output that takes whole parts.
    bool PutWholePart(std::string_view text, size_t& used, BRHTTPOutput& out);
    // Goes on to look for the next part, from the front of the input.
    void SeekNext();

    std::string needle;  // what every delimiter contains: "--" and the parameter, or the parameter
    bool dashedParameter;
    size_t anchor;       // the needle's byte the search looks for first
    Log log;
    BRHTTPFields fields;  // the last part header's, its storage used again for the next
    bool keepHeaders = false;
    std::string partHeader;                       // with keepHeaders: the last part header's block
    const std::string* partType = nullptr;        // with keepHeaders: its Content-Type, in `fields`
    uint32_t holdLimit = kHoldLimit;
    bool overlong = false;

    State state = State::Start;
    bool lengthKnown = false;
    bool announcedEmpty = false;  // the current part's header says Content-Length: 0
    bool lastPartEmpty = false;   // the last part handed out was such an empty part
    uint32_t length = 0;          // Held: the announced length; Out: the bytes still to hand out
    unsigned char record[4] = {}; // Out: the part's length as the caller reads it
    uint32_t recordLeft = 0;      // Out: bytes of the record still to hand out
    size_t resumeAt = 0;          // Seek, Held: where the search for a delimiter goes on
    uint64_t skipped = 0;         // Seek: bytes dropped since the last part header
};
