#include "http/BRHTTPReader.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "api/nilo.h"
#include "client/BRReadRoom.h"
#include "diag/BRException.h"
#include "http/BRHTTPAuthentication.h"
#include "http/BRHTTPChunkedDecoder.h"
#include "http/BRHTTPCloseDecoder.h"
#include "http/BRHTTPConnection.h"
#include "http/BRHTTPLengthDecoder.h"
#include "http/BRHTTPMediaType.h"
#include "http/BRHTTPMultipartDecoder.h"
#include "http/BRHTTPOutput.h"
#include "http/BRHTTPReadState.h"
#include "http/BRHTTPRedirect.h"
#include "http/BRHTTPRequest.h"
#include "http/BRHTTPResponseHeader.h"
#include "http/BRHTTPSource.h"
#include "http/BRHTTPText.h"
#include "net/BRStandardIOBufferTCPIP.h"

namespace {

constexpr uint32_t kSkippedGranularity = 16384;

constexpr const char* kTooMuchInterim = "more than 8192 bytes of interim responses before the response";

const std::string kNoLines;

// The most the work buffer holds: a part held back until its end is known,
// and what may come between two parts.
constexpr uint32_t kMostHeld = BRHTTPMultipartDecoder::kHoldLimit + BRHTTPMultipartDecoder::kHeaderLimit;

// How far a receive into the work buffer reaches past the end of a chunk's
// data, or of a large held part. The bytes beyond that end (the framing and
// the start of what follows) are the ones that may have to be moved, so a
// receive that stops a little after it keeps the moves small; one that stops
// right after it would cost a receive per chunk. On loopback a receive costs
// about as much as moving this many bytes: with 4 KiB, a chunked camera
// stream took a third more CPU for a tenth of the moves.
constexpr uint32_t kLookahead = 16384;

// While bytes keep coming fast (the receive room has grown), a buffer they
// pass through keeps its block: giving it back after each read and taking
// it again for the next costs more than the receive itself. Once they come
// slowly, it shrinks again as it empties.
void KeepBlock(BRDataBuffer& buffer, uint32_t room) {
    const bool fast = room > BRStandardIOBufferTCPIP::kLeastRoom;
    buffer.Keep(fast ? buffer.Size() + buffer.FreeSpace() : 0);
}

// The work buffer's taken bytes (before `front`) are consumed, which moves
// what is left down, only when the next receive needs their room or what is
// left is little to move.
void MakeRoom(BRHTTPReadState& state, BRDataBuffer& work, uint32_t room) {
    if (state.front == 0) return;
    const uint32_t left = work.Size() - state.front;
    if (left > kLookahead && work.FreeSpace() >= room) return;
    work.Consume(state.front);
    state.front = 0;
}

// A work buffer that holds bytes for a later read (a part held back until
// its end is known) grows by as much again as it holds once its room runs
// low, so that holding a large part costs a few reallocations rather than
// one per granule; never beyond what a held part may take. Only the bytes it
// still holds count: the taken ones at its front give their room back first.
void KeepRoom(BRHTTPReadState& state, BRDataBuffer& work) {
    constexpr uint32_t kMost = kMostHeld;
    const uint32_t held = work.Size() - state.front;
    if (work.FreeSpace() + state.front >= held / 2 || held >= kMost) return;
    MakeRoom(state, work, UINT32_MAX);
    work.Reserve(std::min(held, kMost - held));
}

// How the body is delimited (RFC 9112 section 6.3): none (null) for 204 and
// 304; chunked when it is the last transfer coding, else the close; a
// multipart stream without chunked coding runs to its close delimiter,
// whatever Content-Length says; then Content-Length; then the close. Sets
// BR_DS_FAILED in flags when the header cannot frame a body.
std::unique_ptr<BRHTTPDecoder> Delimiter(const BRHTTPResponseHeader& header, bool multipart, uint32_t& flags) {
    const uint32_t status = header.StatusCode();
    if (status == 204 || status == 304) return nullptr;
    std::vector<std::string> codings;
    if (!header.TransferCodings(codings)) flags |= BR_DS_FAILED;
    if (header.Fields().Find("Transfer-Encoding") != nullptr) {
        if (codings.empty() || codings.back() != "chunked") return std::make_unique<BRHTTPCloseDecoder>();
        // Chunked applied twice cannot be undone by decoding it once.
        if (std::count(codings.begin(), codings.end(), "chunked") > 1) flags |= BR_DS_FAILED;
        flags |= BR_DS_CHUNKED;
        return std::make_unique<BRHTTPChunkedDecoder>();
    }
    if (multipart) return std::make_unique<BRHTTPCloseDecoder>();
    uint32_t length = 0;
    switch (header.ContentLength(length)) {
        case BRHTTPResponseHeader::Length::Valid:
            flags |= BR_DS_LENGTH;
            return std::make_unique<BRHTTPLengthDecoder>(length);
        case BRHTTPResponseHeader::Length::Invalid:
            flags |= BR_DS_FAILED;
            return nullptr;
        case BRHTTPResponseHeader::Length::Absent:
            break;
    }
    return std::make_unique<BRHTTPCloseDecoder>();
}

}  // namespace

void BRHTTPReader::Open(BRHTTPSource& d) {
    d.trust = BRTLSTrust::FromEnvironment();
    OpenWithTrust(d);
}

void BRHTTPReader::OpenWithTrust(BRHTTPSource& d) {
    d.connection = BRHTTPConnection::Connect(d);
    if (!d.connection) throw BRException("can't connect to host", __LINE__, "src");
    d.workBuffer = std::make_unique<BRDataBuffer>(16384);
    d.http = std::make_unique<BRHTTPReadState>();
    d.flags |= BR_DS_OPEN;
    d.redirectCount = 0;
}

BRHTTPReader::Peer BRHTTPReader::Receive(BRHTTPSource& d, char* into, uint32_t capacity, bool mayWait,
                                         uint32_t& received) {
    received = 0;
    d.connection->Flush();
    const int32_t wait = mayWait ? d.stepWait : 0;
    try {
        d.connection->Receive(into, capacity, wait, received);
    } catch (...) {
        // A poll raises only for a peer that has closed or has been idle past
        // the limit; the bytes buffered so far are still handled. A TLS peer
        // that closed without close_notify may have been cut off.
        if (!d.connection->PeerClosed()) {
            d.http->connectionEnd = "nothing arrived for 60 s";
            return Peer::Idle;
        }
        if (d.connection->ClosedCleanly()) {
            d.http->connectionEnd = "the server closed the connection";
            return Peer::Closed;
        }
        d.http->connectionEnd = "the connection ended without TLS close_notify";
        return Peer::Cut;
    }
    return Peer::Open;
}

BRHTTPOutput BRHTTPReader::Output(BRHTTPSource& d, BRDataBuffer& target, const BRReadRoom* room) {
    // A skipped body only counts; a read without room in the caller's memory
    // puts everything into the handle's buffer.
    if (d.http->skipBody) return BRHTTPOutput(nullptr, 0, d.http->skipped.get());
    if (room != nullptr && room->parts != nullptr && d.http->content) {
        d.http->content->KeepPartHeaders();
        return BRHTTPOutput(room->parts);
    }
    if (room == nullptr || room->destination == nullptr) return BRHTTPOutput(nullptr, 0, &target);
    return BRHTTPOutput(room->destination + room->delivered, room->room - room->delivered, nullptr);
}

int32_t BRHTTPReader::Fail(BRHTTPSource& d, BRFailure::Kind kind, std::string reason) {
    d.Failed(kind, std::move(reason));
    return NILO_ERROR;
}

int32_t BRHTTPReader::FailBody(BRHTTPSource& d) {
    const BRHTTPReadState& state = *d.http;
    if (state.content && state.content->Overlong())
        return Fail(d, BRFailure::Kind::TooLarge,
                    "a part without its end in sight passed " + std::to_string(d.partLimit) + " bytes");
    if (*state.connectionEnd != 0)
        return Fail(d, BRFailure::Kind::IO, std::string(state.connectionEnd) + " before the end of the body");
    return Fail(d, BRFailure::Kind::Protocol,
                state.content ? "malformed multipart stream" : "malformed body framing (chunked coding)");
}

int32_t BRHTTPReader::ReadStep(BRHTTPSource& d, BRDataBuffer& target, BRReadRoom* room) {
    if (d.url.direction != BR_PROTOCOL_IN || !d.connection || !d.workBuffer || !d.http || (d.flags & BR_DS_FAILED))
        return NILO_ERROR;

    BRHTTPReadState& state = *d.http;
    if (state.pendingEnd) {
        const BRHTTPDecode end = *state.pendingEnd;
        state.pendingEnd.reset();
        return end == BRHTTPDecode::Done ? BRHTTPRedirect::EndOfResponse(d) : FailBody(d);
    }

    if (!(d.flags & BR_DS_REQUEST_SENT)) {
        // Extra header lines go to the origin only, never across a redirect
        // to another server.
        const bool origin = !d.extraHeaders.empty() && BRHTTPAuthentication::SameOrigin(d.url, d.origin);
        const std::string& extra = origin ? d.extraHeaders : kNoLines;
        const std::string request = BRHTTPRequest::Build(d.url, state.authorization.value, extra);
        d.logEntry(state.authorization.value.empty() && (!origin || d.extraHeaders == d.extraHeadersLogged)
                       ? request
                       : BRHTTPRequest::Build(d.url, state.authorization.logged,
                                              origin ? d.extraHeadersLogged : kNoLines));
        d.connection->SendBuffer().Append(request.data(), static_cast<uint32_t>(request.size()));
        d.connection->Flush();
        d.flags |= BR_DS_REQUEST_SENT;
    }

    if (state.phase == BRHTTPReadState::Phase::Header) {
        if (BRHTTPStep done = HeaderPhase(d, target, room)) return *done;
    }
    if (BRHTTPStep done = BodyStep(d, target, room)) return *done;
    return NILO_DATA;
}

BRHTTPStep BRHTTPReader::HeaderPhase(BRHTTPSource& d, BRDataBuffer& target, BRReadRoom* room) {
    BRDataBuffer& work = *d.workBuffer;
    uint32_t received = 0;
    const uint32_t ask = d.connection->ReceiveRoom();
    // A caller that still has bytes to take must not wait for more.
    const Peer peer = Receive(d, work.Reserve(ask), ask, target.Size() == 0, received);
    work.Commit(received);
    // Interim responses (1xx) come before the final one; each round reads one,
    // or the empty lines a server may put before a status line.
    BRHTTPReadState& state = *d.http;
    for (;;) {
        const std::string_view content(work.Data(), work.Size());
        const size_t emptyLines = BRHTTPText::EmptyLines(content);
        if (emptyLines != 0) {
            if (!TakeInterim(state, emptyLines)) return Fail(d, BRFailure::Kind::Protocol, kTooMuchInterim);
            work.Consume(static_cast<uint32_t>(emptyLines));
            continue;
        }
        size_t blockEnd = 0, next = 0;
        const BRHTTPText::End found = BRHTTPText::FindHeaderEnd(content, blockEnd, next);
        if (found == BRHTTPText::End::Never || blockEnd > kHeaderLimit)
            return Fail(d, BRFailure::Kind::Protocol, "malformed response header, or one longer than 8192 bytes");
        if (found == BRHTTPText::End::NotYet) {
            // The server closed the connection it kept after a challenge
            // before it read the answer: the answer goes out again on a new one.
            if (peer == Peer::Closed && work.Size() == 0 && d.http->reusedConnection) return Reopen(d);
            if (work.Size() > kHeaderLimit)
                return Fail(d, BRFailure::Kind::Protocol, "response header longer than 8192 bytes");
            if (peer != Peer::Open)
                return Fail(d, BRFailure::Kind::IO,
                            std::string(state.connectionEnd) +
                                (work.Size() == 0 ? " without a response" : " in the middle of the response header"));
            return NILO_DATA;
        }
        const std::string_view block = content.substr(0, blockEnd);
        d.logEntry(block);

        BRHTTPResponseHeader header;
        d.statusCode = 0;
        // A failed header is not delivered; later reads report the failure.
        if (!header.Parse(block)) {
            d.Failed(BRFailure::Kind::Protocol, "malformed response header");
            return NILO_DATA;
        }
        d.statusCode = header.StatusCode();
        d.responseHeader.assign(block.data(), block.size());
        if (d.statusCode / 100 == 1 && d.statusCode != 101) {
            if (!TakeInterim(state, next)) return Fail(d, BRFailure::Kind::Protocol, kTooMuchInterim);
            work.Consume(static_cast<uint32_t>(next));
            continue;
        }
        if (!ChooseBody(d, header)) return NILO_DATA;
        work.Consume(static_cast<uint32_t>(next));
        if (!state.transfer) {
            // No body: what follows the header is not this response's.
            work.Clear();
            return BRHTTPRedirect::EndOfResponse(d);
        }
        state.phase = BRHTTPReadState::Phase::Body;
        // The body bytes that came with the header.
        state.front = 0;
        state.raw = work.Size();
        const uint32_t before = target.Size();
        BRHTTPOutput out = Output(d, target, room);
        const BRHTTPDecode result = Pump(d, out, target, peer);
        if (room != nullptr) room->delivered += out.InRoom();
        // Parts handed out where they lie keep the buffer as it is.
        if (!out.HoldsPart()) KeepRoom(state, work);
        return Conclude(d, result, target.Size() != before || out.InRoom() != 0);
    }
}

bool BRHTTPReader::TakeInterim(BRHTTPReadState& state, size_t bytes) {
    if (bytes > kHeaderLimit - state.interimBytes) return false;
    state.interimBytes += static_cast<uint32_t>(bytes);
    return true;
}

bool BRHTTPReader::ChooseBody(BRHTTPSource& d, const BRHTTPResponseHeader& header) {
    BRHTTPReadState& state = *d.http;
    const BRHTTPFields& fields = header.Fields();
    const uint32_t status = header.StatusCode();
    // The reader asks for no other protocol, so it cannot follow a switch.
    if (status == 101) d.Failed(BRFailure::Kind::Protocol, "the server switched protocols (101), which is not followed");
    // A redirect that is followed: its body is read to its end, but the
    // caller gets only the target's. A 3xx without a Location is an
    // ordinary response. So is a 401 the source does not answer.
    const bool followed = BRHTTPRedirect::IsRedirect(status) ||
                          (d.followAllRedirects && (status == 307 || status == 308));
    if (followed && fields.Find("Location") != nullptr) {
        BRHTTPRedirect::TakeTarget(d, header);
        state.redirect = true;
    }
    if (status == 401) {
        const BRHTTPAuthentication::Decision decision = BRHTTPAuthentication::Decide(d, header);
        if (decision == BRHTTPAuthentication::Decision::Fail)
            d.Failed(BRFailure::Kind::Auth, "401 Unauthorized: the server refused the user and password");
        state.challenge = decision == BRHTTPAuthentication::Decision::Answer;
    }
    state.skipBody = state.redirect || state.challenge;
    if (state.skipBody) state.skipped = std::make_unique<BRDataBuffer>(kSkippedGranularity);

    std::string boundary;
    const std::string* contentType = fields.Find("Content-Type");
    const BRHTTPMediaType mediaType(contentType != nullptr ? *contentType : std::string());
    const bool multipart = mediaType.Is("multipart/x-mixed-replace") && !state.skipBody;
    if (multipart) {
        const std::string* parameter = mediaType.Parameter("boundary");
        if (parameter == nullptr || parameter->empty())
            d.Failed(BRFailure::Kind::Protocol, "multipart stream without a boundary");
        else
            boundary = *parameter;
    }

    state.transfer = Delimiter(header, multipart, d.flags);
    if (d.flags & BR_DS_FAILED) d.failure.Set(BRFailure::Kind::Protocol, "malformed Transfer-Encoding or Content-Length");
    // A body delimited by the close leaves no connection to keep.
    state.keepAlive = header.KeepsConnection() && state.transfer && !state.transfer->PassesThrough();
    if (multipart && state.transfer) {
        d.flags |= BR_DS_MULTIPART;
        d.boundary = "--" + boundary;
        state.content = std::make_unique<BRHTTPMultipartDecoder>(
            boundary, [&d](std::string_view partHeader) { d.logEntry(partHeader); });
        if (d.partLimit != 0) state.content->SetHoldLimit(d.partLimit);
    }
    return !(d.flags & BR_DS_FAILED);
}

BRHTTPStep BRHTTPReader::BodyStep(BRHTTPSource& d, BRDataBuffer& target, BRReadRoom* room) {
    BRHTTPReadState& state = *d.http;
    BRDataBuffer& work = *d.workBuffer;
    BRHTTPDecoder& transfer = *state.transfer;
    BRHTTPOutput out = Output(d, target, room);
    const uint32_t before = target.Size();
    BRHTTPDecode result = BRHTTPDecode::NeedMore;
    // What the work buffer holds already goes first: body bytes, or a part,
    // that an earlier read had no room for.
    if (work.Size() != state.front || (state.content && state.content->HasOutput()))
        result = Pump(d, out, target, Peer::Open);
    // Then what the connection brings, unless the caller's room is full.
    if (result == BRHTTPDecode::NeedMore && out.Space() != 0) {
        // A caller that has bytes to take must not wait for more.
        const bool mayWait = target.Size() == 0 && out.InRoom() == 0 && (room == nullptr || room->delivered == 0);
        uint32_t received = 0;
        if (!state.content && !state.skipBody && transfer.Unframed() && work.Size() == state.front &&
            out.RoomLeft() >= BRStandardIOBufferTCPIP::kLeastRoom) {
            // Bytes that need no decoding go straight into the caller's
            // memory: the receive is their only copy.
            const uint32_t straight = transfer.Straight();
            const uint32_t ask = std::min(out.RoomLeft(), straight == UINT32_MAX ? straight : straight + 1);
            const Peer peer = Receive(d, out.Room(), ask, mayWait, received);
            out.Filled(transfer.Took(received, result));
            if (result == BRHTTPDecode::NeedMore && peer != Peer::Open)
                result = peer == Peer::Closed ? transfer.Finish(0) : BRHTTPDecode::Bad;
        } else {
            const uint32_t ask = ReceiveSize(d);
            MakeRoom(state, work, ask);
            const Peer peer = Receive(d, work.Reserve(ask), ask, mayWait, received);
            work.Commit(received);
            state.raw += received;
            result = Pump(d, out, target, peer);
        }
    }
    if (room != nullptr) room->delivered += out.InRoom();
    // Parts handed out where they lie keep the buffer as it is until the
    // next step.
    if (!out.HoldsPart()) {
        if (state.front == work.Size()) {
            work.Clear();
            state.front = 0;
        }
        KeepRoom(state, work);
    }
    const uint32_t receiveRoom = d.connection->ReceiveRoom();
    KeepBlock(work, receiveRoom);
    KeepBlock(target, receiveRoom);
    return Conclude(d, result, target.Size() != before || out.InRoom() != 0);
}

uint32_t BRHTTPReader::ReceiveSize(BRHTTPSource& d) {
    const BRHTTPReadState& state = *d.http;
    const BRDataBuffer& work = *d.workBuffer;
    uint32_t ask = d.connection->ReceiveRoom();
    if (state.content) {
        const uint32_t held = work.Size() - state.front;
        // Never more than a held part may take: past that the stream fails anyway.
        ask = std::min(ask, held < kMostHeld ? kMostHeld - held : 1);
        // A large part is received no further than a little past its end,
        // so that the next part starts near the front of the buffer once
        // this one has been handed out, and little has to be moved.
        const uint32_t wanted = state.content->Wanted(held - state.raw);
        if (wanted != 0) ask = std::min(ask, wanted + kLookahead);
    }
    // Body bytes the transfer layer leaves where they land (the rest of a
    // length, of a chunk's data): the receive stops soon after them, so that
    // little of what follows has to be moved. A length takes one byte more,
    // to see whether more than the body comes.
    const uint32_t straight = state.raw == 0 ? state.transfer->Straight() : 0;
    if (state.transfer->Unframed()) {
        if (straight != UINT32_MAX) ask = std::min(ask, straight + 1);
    } else {
        ask = std::min(ask, straight + kLookahead);
    }
    return std::max<uint32_t>(ask, 1);
}

BRHTTPDecode BRHTTPReader::Pump(BRHTTPSource& d, BRHTTPOutput& out, BRDataBuffer& target, Peer peer) {
    BRHTTPReadState& state = *d.http;
    BRHTTPDecoder& transfer = *state.transfer;
    BRDataBuffer& work = *d.workBuffer;
    BRHTTPDecode delimited = transfer.Decode(work, state.raw);
    // The peer closed between two units of the transfer layer (chunks):
    // whatever it had sent of the content is all there.
    bool closedBetweenUnits = false;
    if (delimited == BRHTTPDecode::NeedMore && peer != Peer::Open) {
        if (peer != Peer::Closed) {
            delimited = BRHTTPDecode::Bad;
        } else {
            delimited = transfer.Finish(state.raw);
            closedBetweenUnits = transfer.Remaining() == 0;
        }
    }
    // Once the body has ended, nothing may stay behind for a later read.
    if (delimited != BRHTTPDecode::NeedMore && !state.skipBody) out.OverflowTo(&target);
    const std::string_view body(work.Data() + state.front, work.Size() - state.raw - state.front);
    if (!state.content) {
        // The body's bytes are the caller's as they are.
        state.front += out.Put(body.data(), static_cast<uint32_t>(body.size()));
        return delimited;
    }

    // The content layer cuts the decoded bytes into parts.
    size_t used = 0;
    const BRHTTPDecode cut = state.content->Decode(body, used, out);
    state.front += static_cast<uint32_t>(used);
    if (cut != BRHTTPDecode::NeedMore || delimited == BRHTTPDecode::NeedMore) return cut;
    // The body has ended, where its framing said or cut off: the content
    // layer hands out what it holds.
    size_t rest = 0;
    const BRHTTPDecode last = state.content->Finish(body.substr(used), rest, out,
                                                    delimited == BRHTTPDecode::Done && transfer.EndsExplicitly());
    state.front += static_cast<uint32_t>(rest);
    // A body cut off by the close is still complete where the content
    // itself had ended (a stream whose last part was an empty one).
    if (delimited == BRHTTPDecode::Bad && !(closedBetweenUnits && last == BRHTTPDecode::Done)) return BRHTTPDecode::Bad;
    return last;
}

BRHTTPStep BRHTTPReader::Conclude(BRHTTPSource& d, BRHTTPDecode result, bool handedOut) {
    BRHTTPReadState& state = *d.http;
    d.remaining = state.content ? state.content->Remaining() : state.transfer->Remaining();
    if (state.skipBody) {
        state.skippedBytes += state.skipped->Size();
        state.skipped->Clear();
        if (result == BRHTTPDecode::Done && state.skippedBytes != 0)
            d.logEntry("(" + std::to_string(state.skippedBytes) + " bytes of body skipped)");
    }
    const bool multipart = state.content != nullptr;
    if (result == BRHTTPDecode::NeedMore) return multipart ? BRHTTPStep(NILO_MULTIPART) : std::nullopt;
    // Part bytes are always handed out with NILO_MULTIPART; the end, or the
    // failure, waits for the next read.
    if (multipart && handedOut) {
        state.pendingEnd = result;
        return NILO_MULTIPART;
    }
    if (result == BRHTTPDecode::Bad) return FailBody(d);
    return state.challenge ? BRHTTPAuthentication::EndOfChallenge(d) : BRHTTPRedirect::EndOfResponse(d);
}

int32_t BRHTTPReader::Reopen(BRHTTPSource& d) {
    d.http->reusedConnection = false;
    d.connection.reset();
    d.connection = BRHTTPConnection::Connect(d);
    if (!d.connection) {
        d.flags |= BR_DS_FAILED;
        return NILO_ERROR;
    }
    d.flags &= ~static_cast<uint32_t>(BR_DS_REQUEST_SENT);
    return NILO_DATA;
}
