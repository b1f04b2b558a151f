#include "http/BRHTTPMultipartDecoder.h"

#include <algorithm>
#include <cstring>

#include "http/BRHTTPOutput.h"
#include "http/BRHTTPText.h"

namespace {

// The line end just before `at` (CRLF or a lone LF) belongs to the delimiter
// that starts there, not to the content before it.
size_t ContentEnd(std::string_view text, size_t at) {
    if (at >= 2 && text.compare(at - 2, 2, "\r\n") == 0) return at - 2;
    if (at >= 1 && text[at - 1] == '\n') return at - 1;
    return at;
}

// Bytes that are common in what streams carry, most common first: the zero
// and 0xFF bytes of pictures, the dashes that every delimiter and much text
// holds, line ends, blanks, digits and letters in the order of their use in
// text. The search for a delimiter looks first for its byte that comes last
// in this list (or not at all), so that it stops as seldom as it can in
// bytes that are no delimiter.
constexpr char kCommonBytes[] = "\0\xff-\r\n \t0123456789etaoinsrhldcumfpgwybvkxjqz";

size_t LeastCommonByte(std::string_view needle) {
    const std::string_view common(kCommonBytes, sizeof kCommonBytes - 1);
    size_t best = 0;
    size_t bestRank = 0;
    for (size_t i = 0; i < needle.size(); ++i) {
        const size_t found = common.find(needle[i]);
        const size_t rank = found == std::string_view::npos ? common.size() : found;
        if (rank >= bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    return best;
}

}  // namespace

BRHTTPMultipartDecoder::BRHTTPMultipartDecoder(const std::string& parameter, Log log_)
    : needle(parameter.compare(0, 2, "--") == 0 ? parameter : "--" + parameter),
      dashedParameter(parameter.compare(0, 2, "--") == 0),
      anchor(LeastCommonByte(needle)),
      log(std::move(log_)) {}

size_t BRHTTPMultipartDecoder::FindNeedle(std::string_view text, size_t from) const {
    const size_t n = needle.size();
    if (text.size() < n || from > text.size() - n) return std::string_view::npos;
    // The anchor byte of every place the needle could start from `from` on.
    const char* const base = text.data();
    const char* at = base + from + anchor;
    const char* const end = base + (text.size() - n) + anchor + 1;
    while (at < end) {
        const void* hit = std::memchr(at, needle[anchor], static_cast<size_t>(end - at));
        if (hit == nullptr) break;
        const char* start = static_cast<const char*>(hit) - anchor;
        if (std::memcmp(start, needle.data(), n) == 0) return static_cast<size_t>(start - base);
        at = static_cast<const char*>(hit) + 1;
    }
    return std::string_view::npos;
}

BRHTTPMultipartDecoder::Match BRHTTPMultipartDecoder::AfterNeedle(std::string_view text, size_t q, size_t& lineEnd) {
    if (q < text.size() && text[q] == '-') {
        if (q + 1 == text.size()) return Match::Partial;
        return text[q + 1] == '-' ? Match::Close : Match::None;
    }
    while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
    if (q == text.size()) return Match::Partial;
    if (text[q] == '\n') {
        lineEnd = q + 1;
        return Match::Line;
    }
    if (text[q] == '\r') {
        if (q + 1 == text.size()) return Match::Partial;
        if (text[q + 1] == '\n') {
            lineEnd = q + 2;
            return Match::Line;
        }
    }
    return Match::None;
}

BRHTTPMultipartDecoder::Match BRHTTPMultipartDecoder::DelimiterAt(std::string_view text, size_t at,
                                                                  size_t& lineEnd) const {
    // How the text at p compares with the needle: all of it, as much as
    // there is (Partial), or not.
    auto needleAt = [&](size_t p) {
        if (p > text.size()) return Match::Partial;
        const size_t n = std::min(needle.size(), text.size() - p);
        if (text.compare(p, n, needle, 0, n) != 0) return Match::None;
        return n == needle.size() ? Match::Line : Match::Partial;
    };
    Match found = needleAt(at);
    size_t needleStart = at;
    // "--" in front of a parameter that has its own dashes is the delimiter
    // as the RFC writes it.
    if (found == Match::None && dashedParameter && text.compare(at, 2, "--") == 0) {
        needleStart = at + 2;
        found = needleAt(needleStart);
    }
    if (found != Match::Line) return found;
    return AfterNeedle(text, needleStart + needle.size(), lineEnd);
}

BRHTTPMultipartDecoder::Match BRHTTPMultipartDecoder::FindDelimiter(std::string_view text, size_t from,
                                                                    size_t& start, size_t& lineEnd,
                                                                    size_t& resume) const {
    for (size_t p = from;; ++p) {
        p = FindNeedle(text, p);
        if (p == std::string_view::npos) {
            // The last bytes may be the start of a needle that is still coming.
            resume = std::max(from, text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0);
            return Match::None;
        }
        // "--" in front of a parameter that has its own dashes is the
        // delimiter as the RFC writes it.
        start = dashedParameter && p >= 2 && text.compare(p - 2, 2, "--") == 0 ? p - 2 : p;
        resume = p;
        // What follows the boundary decides: "--" closes the stream; blanks
        // and a line end make a delimiter line; anything else is content.
        const Match match = AfterNeedle(text, p + needle.size(), lineEnd);
        if (match != Match::None) return match;
    }
}

BRHTTPMultipartDecoder::Opening BRHTTPMultipartDecoder::LeadingFields(std::string_view text, size_t& blockEnd,
                                                                      size_t& next) const {
    // The first line must be a field line: a token name and a colon. Text
    // that merely reads like one (a preamble "Note: ...") is told apart by
    // the whole block: every line up to the first empty line is a field line,
    // it names a field a part header carries, and it holds no delimiter.
    size_t name = 0;
    while (name < text.size() && BRHTTPText::IsTokenChar(text[name])) ++name;
    if (name == text.size()) return text.size() > kHeaderLimit ? Opening::Preamble : Opening::Undecided;
    if (name == 0 || text[name] != ':') return Opening::Preamble;
    const BRHTTPText::End found = BRHTTPText::FindHeaderEnd(text, blockEnd, next);
    if (found == BRHTTPText::End::NotYet) return text.size() > kHeaderLimit ? Opening::Preamble : Opening::Undecided;
    if (found == BRHTTPText::End::Never || next > kHeaderLimit) return Opening::Preamble;
    const std::string_view block = text.substr(0, blockEnd);
    BRHTTPFields leading;
    if (block.find(needle) != std::string_view::npos || !leading.Parse(block)) return Opening::Preamble;
    if (leading.Find("Content-Type") == nullptr && leading.Find("Content-Length") == nullptr) return Opening::Preamble;
    return Opening::Fields;
}

BRHTTPDecode BRHTTPMultipartDecoder::ReadPartHeader(std::string_view text, size_t& used) {
    used = 0;
    size_t start = 0, lineEnd = 0, resume = 0;
    // The search goes on where the last one stopped: bytes once passed are
    // not looked at again, however long the text before the delimiter.
    const Match match = FindDelimiter(text, resumeAt, start, lineEnd, resume);
    resumeAt = resume;
    if (match == Match::Close) {
        state = State::Ended;
        used = text.size();  // what follows the close delimiter is not part of the stream
        return BRHTTPDecode::Done;
    }
    if (match == Match::Line) {
        size_t blockEnd = 0, next = 0;
        const BRHTTPText::End found = BRHTTPText::FindHeaderEnd(text.substr(lineEnd), blockEnd, next);
        if (found == BRHTTPText::End::Never) return BRHTTPDecode::Bad;
        if (found == BRHTTPText::End::Found) {
            if (lineEnd - start + next > kHeaderLimit) return BRHTTPDecode::Bad;
            // The log shows what came between the parts, up to the end of the
            // last header line: the line end before the delimiter, the
            // delimiter line and the fields. What came before the delimiter
            // line is left out where it did not fit the header limit with
            // the header (a long preamble, dropped as it came).
            const bool between = skipped == 0 && lineEnd + next <= kHeaderLimit;
            const size_t logStart = between ? 0 : ContentEnd(text, start);
            const size_t logEnd = blockEnd == 0 ? ContentEnd(text, lineEnd) : lineEnd + blockEnd;
            log(text.substr(logStart, logEnd - logStart));
            used = lineEnd + next;
            return StartPart(text.substr(lineEnd, blockEnd));
        }
    }
    // No delimiter can start before `from` any more.
    const size_t from = match == Match::None ? resume : start;
    // A delimiter line, or a part header, that runs on past the limit.
    if (text.size() - from > kHeaderLimit) return BRHTTPDecode::Bad;
    // The line end before a delimiter is kept with it, for the log.
    const size_t keep = from >= 2 ? from - 2 : 0;
    // Text between parts is kept for the log while it is short; a long one
    // is dropped as the search passes it, but no more than a part may hold.
    if (text.size() > kHeaderLimit && keep != 0) {
        skipped += keep;
        if (skipped > kHoldLimit) return BRHTTPDecode::Bad;
        used = keep;
        resumeAt -= keep;
    }
    return BRHTTPDecode::NeedMore;
}

BRHTTPDecode BRHTTPMultipartDecoder::StartPart(std::string_view block) {
    skipped = 0;
    resumeAt = 0;
    lastPartEmpty = false;
    // The field list keeps its storage from part to part: a stream of parts
    // with alike headers reads them without allocating.
    if (!fields.Parse(block)) return BRHTTPDecode::Bad;
    const std::string* announced = fields.Find("Content-Length");
    if (keepHeaders) {
        partHeader.assign(block.data(), block.size());
        partType = fields.Find("Content-Type");
    }
    lengthKnown = announced != nullptr;
    announcedEmpty = false;
    if (lengthKnown) {
        int64_t value = 0;
        // A length that does not fit the 4-byte record would cut the stream
        // at the wrong place.
        if (BRHTTPText::DecimalI64(*announced, value) != BRHTTPText::Number::Ok || value < 0 ||
            value > INT64_C(0xFFFFFFFF))
            return BRHTTPDecode::Bad;
        length = static_cast<uint32_t>(value);
        // An empty part is held like any other: the delimiters still decide
        // where it ends.
        announcedEmpty = length == 0;
        if (length > holdLimit) {
            HandOut(length);
            return BRHTTPDecode::NeedMore;
        }
    }
    state = State::Held;
    return BRHTTPDecode::NeedMore;
}

BRHTTPMultipartDecoder::Check BRHTTPMultipartDecoder::CheckLength(std::string_view part) const {
    if (part.size() < size_t{length} + 2) return Check::NotYet;
    if (part.compare(length, 2, "\r\n") == 0) return Check::Right;
    // The delimiter right after the bytes, without a line end before it or
    // after a lone LF.
    size_t lineEnd = 0;
    switch (DelimiterAt(part, part[length] == '\n' ? size_t{length} + 1 : length, lineEnd)) {
        case Match::Line:
        case Match::Close:
            return Check::Right;
        case Match::Partial:
            return Check::NotYet;
        case Match::None:
            break;
    }
    return Check::Wrong;
}

bool BRHTTPMultipartDecoder::HeldPartEnds(std::string_view part, bool ended, size_t& partLength) {
    if (lengthKnown) {
        switch (CheckLength(part)) {
            case Check::Right:
                partLength = length;
                return true;
            case Check::NotYet:
                // Without more bytes the check cannot be made: the delimiters
                // in what came decide.
                if (!ended) return false;
                break;
            case Check::Wrong:
                // Neither a line end nor a delimiter after the announced
                // bytes: the length was wrong, and the part runs to the first
                // delimiter line in it or after it.
                lengthKnown = false;
                break;
        }
    }
    size_t start = 0, lineEnd = 0, resume = 0;
    const Match match = FindDelimiter(part, resumeAt, start, lineEnd, resume);
    resumeAt = resume;
    if (match != Match::Line && match != Match::Close) return false;
    partLength = ContentEnd(part, start);
    return true;
}

void BRHTTPMultipartDecoder::HandOut(uint32_t recordLength) {
    for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(recordLength >> (8 * i));
    recordLeft = 4;
    length = recordLength;
    state = State::Out;
    lastPartEmpty = announcedEmpty && recordLength == 0;
}

bool BRHTTPMultipartDecoder::PutWholePart(std::string_view text, size_t& used, BRHTTPOutput& out) {
    const BRHTTPPartReceiver::Meta meta{&partHeader,
                                        partType != nullptr ? std::string_view(*partType) : std::string_view()};
    if (recordLeft != 0) {
        // The part's start. Held parts lie whole in the input; a part too
        // long to be held goes out in pieces as its bytes come.
        recordLeft = 0;
        if (text.size() >= length) {
            out.Whole(text.data(), length, meta);
            used += length;
            length = 0;
            return true;
        }
        if (!out.Begin(length, meta)) {
            recordLeft = 4;
            return false;
        }
    }
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(length, text.size()));
    if (k != 0) out.Bytes(text.data(), k);
    used += k;
    length -= k;
    if (length != 0) return false;
    out.End();
    return true;
}

bool BRHTTPMultipartDecoder::PutPart(std::string_view text, size_t& used, BRHTTPOutput& out) {
    if (out.TakesParts()) return PutWholePart(text, used, out);
    if (recordLeft != 0) {
        recordLeft -= out.Put(reinterpret_cast<const char*>(record) + 4 - recordLeft, recordLeft);
        if (recordLeft != 0) return false;
    }
    const uint32_t k = out.Put(text.data(), static_cast<uint32_t>(std::min<size_t>(length, text.size())));
    used += k;
    length -= k;
    return length == 0;
}

void BRHTTPMultipartDecoder::SeekNext() {
    state = State::Seek;
    resumeAt = 0;
}

BRHTTPDecode BRHTTPMultipartDecoder::Decode(std::string_view input, size_t& at, BRHTTPOutput& out) {
    at = 0;  // bytes of the input taken so far
    BRHTTPDecode result = BRHTTPDecode::NeedMore;
    while (result == BRHTTPDecode::NeedMore) {
        const std::string_view rest = input.substr(at);
        if (state == State::Ended) {
            result = BRHTTPDecode::Done;
        } else if (state == State::Start) {
            size_t blockEnd = 0, next = 0;
            const Opening opening = LeadingFields(rest, blockEnd, next);
            if (opening == Opening::Undecided) break;
            SeekNext();
            if (opening == Opening::Fields) {
                log(rest.substr(0, blockEnd));
                at += next;
                result = StartPart(rest.substr(0, blockEnd));
            }
        } else if (state == State::Seek) {
            size_t used = 0;
            result = ReadPartHeader(rest, used);
            at += used;
            if (used == 0) break;
        } else if (state == State::Out) {
            if (!PutPart(rest, at, out)) break;
            SeekNext();
        } else {
            size_t partLength = 0;
            if (!HeldPartEnds(rest, false, partLength)) {
                // Room for the delimiter after a part of the limit's size.
                if (rest.size() > (holdLimit < kHoldLimit ? size_t{holdLimit} + kHeaderLimit : kHoldLimit)) {
                    overlong = holdLimit < kHoldLimit;
                    result = BRHTTPDecode::Bad;
                }
                break;
            }
            HandOut(static_cast<uint32_t>(partLength));
        }
    }
    return result;
}

BRHTTPDecode BRHTTPMultipartDecoder::Finish(std::string_view input, size_t& used, BRHTTPOutput& out,
                                            bool explicitEnd) {
    used = 0;
    for (;;) {
        size_t more = 0;
        const BRHTTPDecode result = Decode(input.substr(used), more, out);
        used += more;
        if (result != BRHTTPDecode::NeedMore) return result;
        // No more bytes will come to check a held part's length: a delimiter
        // in what came ends it, and the rest is cut as usual.
        size_t partLength = 0;
        if (state != State::Held || !HeldPartEnds(input.substr(used), true, partLength)) break;
        HandOut(static_cast<uint32_t>(partLength));
    }
    std::string_view rest = input.substr(used);
    if (state == State::Held) {
        // An output that takes whole parts gets no part whose end is not
        // certain: one cut short, or one without a length whose body did
        // not mark its end.
        if (out.TakesParts() && (lengthKnown ? rest.size() < length : !explicitEnd)) {
            used = input.size();
            return BRHTTPDecode::Bad;
        }
        // A part cut short keeps its announced length, so the caller can
        // tell; a part without one ends where the body ended.
        if (lengthKnown) {
            const bool cutShort = rest.size() < length;
            const size_t before = used;
            HandOut(length);
            PutPart(rest, used, out);
            if (cutShort) {
                used = input.size();
                return BRHTTPDecode::Bad;
            }
            rest.remove_prefix(used - before);
        } else {
            const std::string_view bytes = rest.substr(0, ContentEnd(rest, rest.size()));
            HandOut(static_cast<uint32_t>(bytes.size()));
            PutPart(bytes, used, out);
            rest = std::string_view();
        }
        SeekNext();
    }
    // A server that ends its stream with an empty part closes right after
    // it: nothing but line ends came since, and nothing is missing.
    const bool endedByEmptyPart = state == State::Seek && lastPartEmpty && skipped == 0 &&
                                  rest.find_first_not_of("\r\n \t") == std::string_view::npos;
    used = input.size();
    // A part whose length was trusted and whose bytes stopped short.
    if (state == State::Out) return BRHTTPDecode::Bad;
    // Without its close delimiter, a stream is complete only where the body
    // itself marked its end.
    return explicitEnd || endedByEmptyPart ? BRHTTPDecode::Done : BRHTTPDecode::Bad;
}

uint32_t BRHTTPMultipartDecoder::Remaining() const {
    if (state == State::Out || (state == State::Held && lengthKnown)) return length;
    return 0;
}

void BRHTTPMultipartDecoder::SetHoldLimit(uint32_t limit) { holdLimit = std::min(limit, kHoldLimit); }

uint32_t BRHTTPMultipartDecoder::Wanted(size_t held) const {
    if (state != State::Held || !lengthKnown || length < kLargePart) return 0;
    const size_t needed = size_t{length} + 2;
    return held < needed ? static_cast<uint32_t>(needed - held) : 0;
}
