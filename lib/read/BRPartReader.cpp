#include "read/BRPartReader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "api/nilo.h"
#include "read/nilo_read.h"
#include "client/BRReadRoom.h"
#include "diag/BRConsole.h"
#include "http/BRHTTPConnection.h"
#include "http/BRHTTPFields.h"
#include "http/BRHTTPReadState.h"
#include "http/BRHTTPReader.h"
#include "http/BRHTTPSource.h"
#include "net/BRWaitSignal.h"

namespace {

// Room beyond max-part that a read into a plain body may take: a piece goes
// out once more than max-part bytes are there, which tells that the body
// goes on past it.
constexpr uint32_t kExtra = 64 * 1024;
// The smallest read into a plain body or from a file.
constexpr uint32_t kLeastRead = 64 * 1024;

// The status line of a header block, fit for a reason: printable, bounded.
std::string StatusLine(const std::string& header) {
    std::string line;
    for (char c : header.substr(0, header.find_first_of("\r\n"))) {
        if (line.size() >= 120) break;
        line += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    // "HTTP/1.1 404 Not Found" -> "404 Not Found"
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

}  // namespace

int64_t BRPartReader::WallNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

BRPartReader::BRPartReader(const BRURL& url_, const BRReadOptions::Settings& settings_, const BRTLSTrust& trust_,
                           const BRWaitSignal* signal_, BRProtocolLog& log_)
    : url(url_), settings(settings_), trust(trust_), signal(signal_), log(log_), body(4096), overflow(4096) {}

BRPartReader::~BRPartReader() {
    if (file != nullptr) std::fclose(file);
}

bool BRPartReader::Interrupted() const { return signal != nullptr && signal->Raised(); }

int BRPartReader::HttpStatus() const { return http ? static_cast<int>(http->statusCode) : 0; }

std::string BRPartReader::Fingerprint() const { return http ? http->fingerprint : std::string(); }

BRPartReader::Result BRPartReader::Fail(BRFailure::Kind kind, std::string reason, bool final) {
    failure.Set(kind, std::move(reason), final);
    return Result::Failed;
}

BRPartReader::Result BRPartReader::FailFromSource(BRFailure::Kind kind, const std::string& fallback) {
    if (http && http->failure) {
        failure = http->failure;
        return Result::Failed;
    }
    return Fail(kind, fallback);
}

BRPartReader::Result BRPartReader::Open() {
    // The library's console lines become log entries: the reading interface
    // writes nothing on the process's streams.
    std::string lines;
    Result result;
    {
        BRConsole::Capture capture(lines);
        result = url.type == BR_URL_FILE ? OpenFile() : OpenHTTP();
    }
    if (result == Result::Failed && failure.reason.empty()) failure.reason = "the source could not be opened";
    return result;
}

BRPartReader::Result BRPartReader::OpenFile() {
    // "file:///data/in.bin" names data/in.bin, relative to the working
    // directory, as for the five functions.
    const std::string name = url.path.empty() ? std::string() : url.path.substr(1);
    errno = 0;
    file = name.empty() ? nullptr : std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        const std::string why = errno != 0 ? std::generic_category().message(errno) : "no file name";
        return Fail(BRFailure::Kind::IO, "can't open file " + name + ": " + why, true);
    }
    return Result::Ready;
}

BRPartReader::Result BRPartReader::OpenHTTP() {
    http = std::make_unique<BRHTTPSource>(url, log);
    http->trust = trust;
    http->signal = signal;
    http->connectDeadline = BRHTTPConnection::NowMs() + settings.connectMs;
    http->idleWatchedElsewhere = true;
    http->partLimit = settings.maxPart;
    http->followAllRedirects = true;
    for (const std::string& line : settings.headers) {
        http->extraHeaders += line + "\r\n";
        const size_t colon = line.find(':');
        http->extraHeadersLogged +=
            BRReadOptions::SecretHeader(line.substr(0, colon)) ? line.substr(0, colon) + ": ***\r\n" : line + "\r\n";
    }
    try {
        BRHTTPReader::OpenWithTrust(*http);
    } catch (const std::exception&) {
        if (Interrupted()) return Result::Interrupted;
        return FailFromSource(BRFailure::Kind::Connect, "can't connect to " + url.HostLiteral());
    }
    // Redirects and a challenge's answer happen in the read steps, until the
    // final response's header is in.
    for (;;) {
        const BRHTTPReadState* state = http->http.get();
        if (state != nullptr && state->phase == BRHTTPReadState::Phase::Body && !state->skipBody) break;
        if (ended) break;  // a final response without a body
        if (failure) return Result::Failed;
        if (Interrupted()) return Result::Interrupted;
        const int64_t left = http->connectDeadline - BRHTTPConnection::NowMs();
        if (left <= 0)
            return Fail(BRFailure::Kind::Stalled,
                        "no response from " + http->url.HostLiteral() + ":" + http->url.port + " within " +
                            std::to_string(settings.connectMs) + " ms (connect-timeout)");
        if (!Step(static_cast<int32_t>(std::min<int64_t>(left, BRStandardIOBufferTCPIP::kReadyWaitMilliseconds)))) {
            if (!failure) return Result::Interrupted;
            // Parts that came with the header go out before the failure.
            if (queued == 0) return Result::Failed;
            break;
        }
    }
    if (!Accepted()) return Result::Failed;
    headerDone = true;
    multipart = (http->flags & BR_DS_MULTIPART) != 0;
    if (!multipart) {
        plainHeader = http->responseHeader;
        const size_t lineEnd = plainHeader.find('\n');
        BRHTTPFields fields;
        if (lineEnd != std::string::npos && fields.Parse(std::string_view(plainHeader).substr(lineEnd + 1))) {
            if (const std::string* type = fields.Find("Content-Type")) plainType = *type;
        }
    }
    quietSince = BRHTTPConnection::NowMs();
    return Result::Ready;
}

bool BRPartReader::Accepted() {
    const int status = HttpStatus();
    if (status >= 200 && status < 300) return true;
    const std::string line = StatusLine(http->responseHeader);
    if (status == 401) {
        const bool given = !http->origin.user.empty() || !http->origin.password.empty();
        Fail(BRFailure::Kind::Auth,
             given ? line + ": the server refused the user and password, or asks in a way this client cannot answer"
                   : line + ": the server asks for a user and password",
             true);
        return false;
    }
    // A client error stays one when asked again; a server error, a timeout
    // (408), too many requests (429) or a redirect not followed may pass.
    const bool final = status >= 400 && status < 500 && status != 408 && status != 429;
    Fail(BRFailure::Kind::HTTP, "the server answered " + line, final);
    return false;
}

bool BRPartReader::Step(int32_t waitMs) {
    http->stepWait = std::max<int32_t>(waitMs, 0);
    BRReadRoom room;
    room.parts = this;
    uint32_t ask = 0;
    // A plain body is received into the body buffer once its header is in;
    // bytes that came with the header arrive through `overflow`.
    if (headerDone && !multipart) {
        ask = BodyRoom();
        room.destination = body.Reserve(ask);
        room.room = ask;
    }
    const size_t before = queued;
    int32_t result = NILO_ERROR;
    try {
        result = BRHTTPReader::ReadStep(*http, overflow, &room);
    } catch (const std::exception&) {
        // Only "too much redirections" leaves a step; the source recorded it.
        result = NILO_ERROR;
    }
    if (room.destination != nullptr) body.Commit(std::min(room.delivered, ask));
    if (!multipart) {
        if (overflow.Size() != 0) {
            body.Append(overflow.Data(), overflow.Size());
            overflow.Clear();
        }
    } else if (overflow.Size() != 0) {
        overflow.Clear();  // nothing of a multipart stream comes this way
    }
    const uint64_t received = http->connection ? http->connection->ReceivedBytes() : receivedSeen;
    if (received != receivedSeen) {
        receivedSeen = received;
        quietSince = BRHTTPConnection::NowMs();
    }
    if (queued != before) {
        const int64_t now = WallNs();
        for (size_t k = before; k < queued; ++k) queue[k].timeNs = now;
    }
    if (result == NILO_END) ended = true;
    if (tooLarge) return false;
    if (result == NILO_ERROR) {
        if (Interrupted() && !http->failure) return false;
        FailFromSource(BRFailure::Kind::Protocol, "the response could not be read");
        return false;
    }
    return true;
}

uint32_t BRPartReader::BodyRoom() const {
    const uint32_t held = body.Size() - pieceOut;
    const uint64_t most = uint64_t{settings.maxPart} + kExtra;
    const uint64_t left = most > held ? most - held : 1;
    // Grows with what came, so that a small body takes little memory and a
    // large one few reads.
    return static_cast<uint32_t>(std::min<uint64_t>(left, std::max<uint64_t>(held, kLeastRead)));
}

bool BRPartReader::ReadFile() {
    const uint32_t ask = BodyRoom();
    char* into = body.Reserve(ask);
    const size_t got = std::fread(into, 1, ask, file);
    body.Commit(static_cast<uint32_t>(got));
    if (got < ask) {
        if (std::ferror(file)) {
            Fail(BRFailure::Kind::IO, "can't read file " + url.path.substr(1) + ": " +
                                          std::generic_category().message(errno != 0 ? errno : EIO));
            return false;
        }
        ended = true;
    }
    return true;
}

BRPartReader::Queued& BRPartReader::Push() {
    // The entries keep their strings' storage from step to step, so that a
    // stream of parts with alike headers allocates nothing.
    if (queued == queue.size()) queue.emplace_back();
    return queue[queued++];
}

void BRPartReader::Whole(const char* bytes, uint32_t size, const Meta& meta) {
    if (tooLarge) return;
    if (size > settings.maxPart) {
        tooLarge = true;
        Fail(BRFailure::Kind::TooLarge, "a part of " + std::to_string(size) + " bytes is larger than max-part (" +
                                            std::to_string(settings.maxPart) + ")");
        return;
    }
    Queued& q = Push();
    q.data = bytes;
    q.size = size;
    // The header's string is ours to take: a swap, not a copy.
    q.header.swap(*meta.header);
    // Every part of a stream tends to have the same type.
    if (q.contentType != meta.contentType) q.contentType.assign(meta.contentType.data(), meta.contentType.size());
}

bool BRPartReader::Begin(uint32_t size, const Meta& meta) {
    if (tooLarge || size > settings.maxPart) {
        if (!tooLarge)
            Fail(BRFailure::Kind::TooLarge, "a part of " + std::to_string(size) + " bytes is larger than max-part (" +
                                                std::to_string(settings.maxPart) + ")");
        tooLarge = true;
        return false;
    }
    assembling = true;
    assembly.owned.clear();
    assembly.owned.reserve(size);
    assembly.header.swap(*meta.header);
    assembly.contentType.assign(meta.contentType.data(), meta.contentType.size());
    return true;
}

void BRPartReader::Bytes(const char* bytes, uint32_t size) { assembly.owned.append(bytes, size); }

void BRPartReader::End() {
    assembling = false;
    Queued& q = Push();
    q.owned.swap(assembly.owned);
    q.header.swap(assembly.header);
    q.contentType.swap(assembly.contentType);
    q.data = q.owned.data();
    q.size = static_cast<uint32_t>(q.owned.size());
}

bool BRPartReader::TakeQueued(Part& part) {
    if (taken == queued) return false;
    const Queued& q = queue[taken++];
    part.data = q.data;
    part.size = q.size;
    part.header = &q.header;
    part.contentType = &q.contentType;
    part.flags = 0;
    part.timeNs = q.timeNs;
    ++partsOut;
    return true;
}

bool BRPartReader::TakePiece(Part& part) {
    const uint32_t held = body.Size() - pieceOut;
    const bool more = held > settings.maxPart;
    if (!more && !(ended && held != 0)) return false;
    const uint32_t size = more ? settings.maxPart : held;
    part.data = body.Data() + pieceOut;
    part.size = size;
    part.header = &plainHeader;
    part.contentType = &plainType;
    part.flags = more ? NILO_PART_PIECE : (piecesOut ? NILO_PART_PIECE | NILO_PART_LAST : 0u);
    part.timeNs = WallNs();
    pieceOut += size;
    piecesOut = piecesOut || more;
    ++partsOut;
    return true;
}

BRPartReader::Result BRPartReader::Next(int64_t deadlineMs, Part& part) {
    std::string lines;
    BRConsole::Capture capture(lines);
    // What the last call handed out may go now.
    if (taken == queued) queued = taken = 0;
    if (pieceOut != 0) {
        body.Consume(pieceOut);
        pieceOut = 0;
    }
    // A part handed out by the last call means the caller took its time
    // with it: the silence that counts starts now.
    if (partsOut != partsAtLastCall) quietSince = std::max(quietSince, BRHTTPConnection::NowMs());
    Result result = Take(deadlineMs, part);
    partsAtLastCall = partsOut;
    return result;
}

BRPartReader::Result BRPartReader::Take(int64_t deadlineMs, Part& part) {
    bool first = true;
    for (;;) {
        if (TakeQueued(part)) return Result::Part;
        queued = taken = 0;
        if (!multipart && TakePiece(part)) return Result::Part;
        if (failure) return Result::Failed;
        if (ended) return Result::Finished;
        if (file != nullptr) {
            // A file is read without waiting.
            if (!ReadFile()) return Result::Failed;
            continue;
        }
        if (Interrupted()) return Result::Interrupted;
        const int64_t now = BRHTTPConnection::NowMs();
        if (!first && now >= deadlineMs) return Result::Waiting;
        first = false;
        int64_t wait = std::min<int64_t>(deadlineMs - now, BRStandardIOBufferTCPIP::kReadyWaitMilliseconds);
        if (settings.stallMs > 0) {
            const int64_t silentFor = now - quietSince;
            if (silentFor >= settings.stallMs)
                return Fail(BRFailure::Kind::Stalled,
                            "nothing arrived for " + std::to_string(settings.stallMs) + " ms (stall-timeout)");
            wait = std::min<int64_t>(wait, settings.stallMs - silentFor);
        }
        if (!Step(static_cast<int32_t>(std::max<int64_t>(wait, 0)))) {
            // Parts that came before a failure are handed out first.
            if (TakeQueued(part)) return Result::Part;
            if (failure) return Result::Failed;
            return Result::Interrupted;
        }
    }
}
