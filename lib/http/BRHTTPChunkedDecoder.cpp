#include "http/BRHTTPChunkedDecoder.h"

#include <algorithm>
#include <cstring>

#include "http/BRHTTPFields.h"
#include "http/BRHTTPText.h"
#include "net/BRDataBuffer.h"

bool BRHTTPChunkedDecoder::ParseSizeLine(std::string_view line, uint32_t& size) {
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < line.size() && BRHTTPText::IsBlank(line[i])) ++i;
    };
    auto token = [&] {
        const size_t first = i;
        while (i < line.size() && BRHTTPText::IsTokenChar(line[i])) ++i;
        return i > first;
    };
    skipBlanks();
    const size_t first = i;
    uint64_t value = 0;
    for (; i < line.size() && BRHTTPText::HexDigit(line[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint64_t>(BRHTTPText::HexDigit(line[i]));
        // The size must leave room for the line end after the data.
        if (value > UINT32_MAX - 2) return false;
    }
    if (i == first) return false;
    size = static_cast<uint32_t>(value);
    // chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ( token / quoted-string ) ] )
    for (;;) {
        skipBlanks();
        if (i == line.size()) return true;
        if (line[i++] != ';') return false;
        skipBlanks();
        if (!token()) return false;
        skipBlanks();
        if (i < line.size() && line[i] == '=') {
            ++i;
            skipBlanks();
            if (i < line.size() && line[i] == '"') {
                for (++i; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] == '\\') ++i;
                }
                if (i >= line.size()) return false;
                ++i;
            } else if (!token()) {
                return false;
            }
        }
    }
}

BRHTTPDecode BRHTTPChunkedDecoder::Decode(BRDataBuffer& buffer, uint32_t& raw) {
    char* const data = buffer.Data();
    const size_t size = buffer.Size();
    const std::string_view input(data, size);
    size_t at = size - raw;  // the next byte to decode
    size_t body = at;        // where the next data byte belongs
    BRHTTPDecode result = BRHTTPDecode::NeedMore;
    while (result == BRHTTPDecode::NeedMore) {
        const std::string_view rest = input.substr(at);
        if (state == State::Done) {
            result = BRHTTPDecode::Done;
        } else if (state == State::Data) {
            const size_t k = std::min<size_t>(remaining, rest.size());
            if (body != at) std::memmove(data + body, data + at, k);
            body += k;
            at += k;
            remaining -= static_cast<uint32_t>(k);
            if (remaining != 0) break;
            state = State::DataEnd;
        } else if (state == State::DataEnd) {
            if (rest.size() < 2) {
                if (!rest.empty() && rest[0] != '\r') result = BRHTTPDecode::Bad;
                break;
            }
            if (rest.compare(0, 2, "\r\n") != 0) {
                result = BRHTTPDecode::Bad;
                break;
            }
            at += 2;
            state = State::Size;
        } else if (state == State::Trailer) {
            // The trailer section after the last chunk: field lines up to an
            // empty line, read by the same rules as the header (a lone LF ends
            // a line too). Its fields are not the caller's; the empty line
            // ends the body.
            size_t blockEnd = 0, next = 0;
            const BRHTTPText::End found = BRHTTPText::FindHeaderEnd(rest, blockEnd, next);
            if (found == BRHTTPText::End::NotYet) {
                if (rest.size() > kLineLimit) result = BRHTTPDecode::Bad;
                break;
            }
            BRHTTPFields trailer;
            if (found == BRHTTPText::End::Never || next > kLineLimit || !trailer.Parse(rest.substr(0, blockEnd))) {
                result = BRHTTPDecode::Bad;
                break;
            }
            at += next;
            state = State::Done;
        } else {
            // A size line.
            size_t lineEnd = 0;
            const BRHTTPText::End found = BRHTTPText::FindEnd(rest, "\r\n", lineEnd);
            if (found == BRHTTPText::End::NotYet) {
                if (rest.size() > kLineLimit) result = BRHTTPDecode::Bad;
                break;
            }
            if (found == BRHTTPText::End::Never || lineEnd > kLineLimit) {
                result = BRHTTPDecode::Bad;
                break;
            }
            const std::string_view line = rest.substr(0, lineEnd);
            at += lineEnd + 2;
            if (line.find('\r') != std::string_view::npos || !ParseSizeLine(line, remaining)) {
                result = BRHTTPDecode::Bad;
            } else {
                state = remaining == 0 ? State::Trailer : State::Data;
            }
        }
    }
    // What is left undecoded follows the body bytes; the framing between
    // them goes.
    raw = static_cast<uint32_t>(size - at);
    if (body != at) {
        std::memmove(data + body, data + at, raw);
        buffer.Truncate(static_cast<uint32_t>(body + raw));
    }
    return result;
}

// The peer closed before the last chunk: the body is cut short. A peer that
// closes right after the last chunk, before the empty line, has sent it all.
BRHTTPDecode BRHTTPChunkedDecoder::Finish(uint32_t raw) {
    if (state == State::Done || (state == State::Trailer && raw == 0)) return BRHTTPDecode::Done;
    return BRHTTPDecode::Bad;
}

uint32_t BRHTTPChunkedDecoder::Remaining() const {
    if (state == State::Data) return remaining + 2;
    return state == State::DataEnd ? 2 : 0;
}
