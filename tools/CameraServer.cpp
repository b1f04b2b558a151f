/*
 * Serves each accepted connection on its own detached thread. serve reads request headers and
 * answers 401 until the credentials pass, for at most 16 requests, then picks one of four
 * responses by path and returns, so each connection carries one response. The multipart responses
 * build every part with part(), whose layout follows firstDelimiter, and pass every write through
 * a BodyWriter that sends bytes as they are or wraps them in chunks. Parts that went out whole are
 * counted on the connection and, with a send log, recorded with the SendTime taken just before
 * their write. Finite responses end with closeGracefully, and a failed send just returns.
 */
#include "CameraServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "CameraConnection.h"
#include "CameraTLS.h"

namespace {

// The body pattern of /blob and /parts: byte k is k % 251. A prime period
// does not line up with any buffer size, so a lost or repeated piece shows.
std::string pattern(std::size_t length) {
    // For example, byte 250 is 250, and byte 251 starts the period again at 0.
    std::string bytes(length, '\0');
    for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(k % 251);
    return bytes;
}

bool sendAll(CameraConnection& client, const char* data, std::size_t length) { return client.sendAll(data, length); }

bool sendAll(CameraConnection& client, const std::string& bytes) { return client.sendAll(bytes); }

// SO_RCVTIMEO makes each blocking receive give up after `seconds`, so a silent client ends
// readRequest instead of keeping its thread.
void setReceiveTimeout(int fd, int seconds) {
    timeval timeout{};
    timeout.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void closeGracefully(CameraConnection& client) { client.closeGracefully(); }

// For example, "--nilo-camera-frame--\r\n".
std::string closeDelimiter() { return std::string("--") + CameraServer::boundary + "--\r\n"; }

// Writes a response body as is, or in chunked transfer coding. The chunk
// sizes follow a fixed cycle that has nothing to do with the parts, so chunks
// end inside delimiter lines, part headers and pictures, and where parts go
// out in batches (/parts) run across part boundaries. Nothing is held back:
// each write ends with a chunk of its own rest, so a picture leaves as soon
// as it is made.
class BodyWriter {
public:
    BodyWriter(CameraConnection& client, bool chunked) : client(client), chunked(chunked) {}

    bool write(const char* data, std::size_t length) {
        if (!chunked) return sendAll(client, data, length);
        // The cycle of chunk sizes. `next` keeps running across writes, so a 10,000-byte write
        // gives chunks of 8192, 1 and 1807, and the next write starts at 16.
        static const std::size_t sizes[] = {8192, 1, 4093, 16, 32768, 700, 3, 12000};
        std::string wire;
        // One buffer and one send per write, with room for the data, the size lines and their
        // CRLFs.
        wire.reserve(length + length / 256 + 64);
        while (length > 0) {
            const std::size_t size = std::min(length, sizes[next++ % (sizeof sizes / sizeof sizes[0])]);
            char line[24];
            // Chunked coding wants the size in hexadecimal, so 4093 is written as "ffd".
            std::snprintf(line, sizeof line, "%zx\r\n", size);
            wire += line;
            wire.append(data, size);
            wire += "\r\n";
            data += size;
            length -= size;
        }
        return sendAll(client, wire);
    }
    bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
    // The end of the body: the last chunk when chunked.
    bool finish() { return !chunked || sendAll(client, "0\r\n\r\n"); }

private:
    CameraConnection& client;
    bool chunked;
    // The position in the size cycle, kept for the whole body.
    std::size_t next = 0;
};

std::string lower(std::string text) {
    // The unsigned cast keeps bytes above 127 valid input for tolower.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one request header block (through "\r\n\r\n") from the client,
// keeping what follows it in `pending`; requests have no body here. False
// when the client closes, falls silent or sends too much.
bool readRequest(CameraConnection& client, std::string& pending, std::string& request) {
    std::size_t end;
    char buffer[2048];
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        // A client that sends more than 16384 bytes without ending its header block is dropped.
        if (pending.size() > 16384) return false;
        const long received = client.receive(buffer, sizeof buffer);
        // A result of 0 means the client closed; a negative result means a failure or the receive
        // time-out.
        if (received <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(received));
    }
    // The block keeps its blank line. Bytes after it stay in pending for the next request on the
    // same connection, as happens after a 401.
    request = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return true;
}

}  // namespace

const char* const CameraServer::boundary = "nilo-camera-frame";

// The cache holds at least `repeat` pictures, so those made in listen are never evicted; with
// repeat 5000, the capacity is 5000.
CameraServer::CameraServer(const CameraServerOptions& options)
    : options(options),
      auth(options.auth, options.user, options.password, options.authStale),
      pictures(std::max<std::uint64_t>(1024, options.repeat),
               options.large ? CameraFrame::Size::Large : CameraFrame::Size::Small) {
    if (!options.tlsCertificate.empty()) tls = std::make_unique<CameraTLS>(options.tlsCertificate, options.tlsKey);
    // The send log's constructor throws std::runtime_error here when the file cannot be opened.
    if (!options.sendLogFile.empty()) sendLog = std::make_unique<CameraSendLog>(options.sendLogFile);
}

std::string CameraServer::multipartHeader() const {
    // The parameter can be plain or prefixed with the delimiter's dashes, and quoting wraps it
    // after that, as in "\"--nilo-camera-frame\"" with both options on.
    std::string parameter = options.boundaryDashes ? std::string("--") + boundary : std::string(boundary);
    if (options.quotedBoundary) parameter = "\"" + parameter + "\"";
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: multipart/x-mixed-replace;boundary=" +
           parameter + "\r\n" + (options.chunked ? "Transfer-Encoding: chunked\r\n" : "") +
           "Cache-Control: no-cache\r\n"
           "Connection: close\r\n"
           "\r\n";
}

CameraServer::~CameraServer() {
    if (listener >= 0) ::close(listener);
}

std::string CameraServer::part(const std::string& contentType, const std::string& bytes,
                               const std::string& extraHeaders, bool last) const {
    // In the usual form the delimiter line opens the part. Without firstDelimiter it closes the
    // part instead, and the last part gets the close delimiter.
    const std::string delimiter = std::string("--") + boundary;
    std::string text = options.firstDelimiter ? delimiter + "\r\n" : std::string();
    text += "Content-Type: " + contentType + "\r\n";
    // Content-Length counts only the part's bytes, not the CRLF that follows them.
    if (options.partLength) text += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
    text += extraHeaders + "\r\n";
    text += bytes;
    text += "\r\n";
    if (!options.firstDelimiter) text += delimiter + (last ? "--\r\n" : "\r\n");
    return text;
}

// Without firstDelimiter the last part already carried the close delimiter, so nothing follows it.
std::string CameraServer::ending() const { return options.firstDelimiter ? closeDelimiter() : std::string(); }

int CameraServer::listen() {
    // Pictures that repeat are all made first, so that a stream served
    // without pauses goes as fast as its client takes it.
    for (std::uint64_t k = 0; k < options.repeat; ++k) pictures.jpeg(k);
    addrinfo hints{};
    // AF_UNSPEC takes IPv4 and IPv6 results alike, and AI_NUMERICSERV applies because the port is
    // always given as a number.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int status = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) throw std::runtime_error("cannot resolve " + options.host + ": " + ::gai_strerror(status));

    std::string failure = "no address for " + options.host;
    // Tries the addresses in order and stops at the first that binds and listens; `failure` keeps
    // the error of the last one that did not.
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
            listener = fd;
        } else {
            failure = "cannot listen on " + options.host + " port " + port + ": " + std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (listener < 0) throw std::runtime_error(failure);

    // With port 0 the system picks the port, and getsockname reads back which one it chose, for
    // either address family.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void CameraServer::run() {
    std::uint64_t accepted = 0;
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            // Interrupted calls and aborted connections are skipped. When descriptors run out, a
            // 10 ms pause lets client threads close theirs instead of spinning on accept.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Any other accept error ends run by throwing.
            throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
        }
        // The number is taken on the accepting thread, so numbers follow accept order whatever
        // order the threads run in.
        const std::uint64_t number = ++accepted;
        std::thread([this, client, number] {
            // The time-out is set before the handshake, so it bounds the handshake's waits as
            // well.
            setReceiveTimeout(client, 10);
            CameraConnection connection(client, tls.get(), number);
            if (connection.handshake()) serve(connection);
        }).detach();
    }
}

void CameraServer::serve(CameraConnection& client) {
    std::string pending, request;
    // A few 401 answers per connection at most: a client that never gets the
    // credentials right cannot keep a thread forever.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!readRequest(client, pending, request)) return;
        // The method ends at the first space and the target at the next space or CR; for example,
        // "GET /parts?x=1 HTTP/1.1" gives the target "/parts?x=1".
        const std::size_t methodEnd = request.find(' ');
        const std::size_t targetEnd = request.find_first_of(" \r", methodEnd + 1);
        // Anything but GET, or a request line without a target, gets 405 and the end of the
        // connection.
        if (methodEnd == std::string::npos || targetEnd == std::string::npos ||
            request.compare(0, methodEnd, "GET") != 0) {
            sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            closeGracefully(client);
            return;
        }
        const std::string target = request.substr(methodEnd + 1, targetEnd - methodEnd - 1);
        const CameraAuth::Verdict verdict = auth.check("GET", target, request);
        if (verdict != CameraAuth::Verdict::Granted) {
            // A "Connection: close" line from the client, matched without regard to case between
            // CRLFs, also ends the connection after the 401.
            const bool close = options.authClose || lower(request).find("\r\nconnection: close\r\n") != std::string::npos;
            const std::string body = "401 Unauthorized: this camera needs a user and a password\n";
            const std::string answer = "HTTP/1.1 401 Unauthorized\r\n" +
                                       auth.challenge(verdict == CameraAuth::Verdict::Stale) +
                                       "Content-Type: text/plain\r\n"
                                       "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") +
                                       "\r\n" + body;
            if (!sendAll(client, answer)) return;
            if (close) {
                closeGracefully(client);
                return;
            }
            // Otherwise the next request is read on the same connection, starting with any bytes
            // already pending.
            continue;
        }
        // The query is dropped before matching, and any other path, "/" included, gets the camera.
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/blob")
            serveBlob(client);
        else if (path == "/parts")
            serveParts(client);
        else if (path == "/snapshot.jpg")
            serveSnapshot(client);
        else
            serveCamera(client);
        return;
    }
}

void CameraServer::serveCamera(CameraConnection& client) const {
    if (!sendAll(client, multipartHeader())) return;
    BodyWriter body(client, options.chunked);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (std::uint64_t number = 0; options.frames == 0 || number < options.frames; ++number) {
        // Each picture waits for its own time measured from the start, so pauses do not add up; at
        // 25 fps, picture 50 goes out 2 s after the start.
        if (options.fps > 0)
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(number / options.fps)));
        // The empty part goes out on its own, before the next picture.
        if (options.emptyParts && number > 0) {
            const SendTime emptySent = SendTime::now();
            if (!body.write(part("image/jpeg", "", stampField(emptySent)))) return;
            partsSent(client, 1, emptySent);
        }
        const std::shared_ptr<const std::string> jpeg = picture(number);
        // Only a finite stream has a last part, which carries the close delimiter when
        // firstDelimiter is off.
        const bool last = options.frames != 0 && number + 1 == options.frames;
        // The time is taken after the picture is fetched, so the time spent making it is not
        // counted as delay.
        const SendTime sent = SendTime::now();
        if (!body.write(part("image/jpeg", *jpeg, stampField(sent), last))) return;
        partsSent(client, 1, sent);
    }
    // Reached only for a finite stream, or when the client has gone.
    if (body.write(ending()) && body.finish()) closeGracefully(client);
}

std::shared_ptr<const std::string> CameraServer::picture(std::uint64_t number) const {
    // With repeat 10, frame 23 is picture 3.
    return pictures.jpeg(options.repeat != 0 ? number % options.repeat : number);
}

std::string CameraServer::stampField(const SendTime& sent) const {
    return options.stamp ? "X-Sent-Monotonic-Us: " + std::to_string(sent.monotonicUs) + "\r\n" : std::string();
}

void CameraServer::partsSent(CameraConnection& client, std::uint64_t count, const SendTime& sent) const {
    const std::uint64_t first = client.countParts(count);
    if (sendLog) sendLog->record(client.number(), first, count, sent);
}

void CameraServer::serveSnapshot(CameraConnection& client) const {
    // The atomic counter gives each snapshot, on any client thread, its own picture number.
    const std::shared_ptr<const std::string> jpeg = picture(snapshots++);
    const SendTime sent = SendTime::now();
    const std::string framing = options.chunked ? "Transfer-Encoding: chunked\r\n"
                                                : "Content-Length: " + std::to_string(jpeg->size()) + "\r\n";
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n" + framing +
                               "Cache-Control: no-cache\r\n"
                               "Connection: close\r\n" +
                               stampField(sent) + "\r\n";
    if (!sendAll(client, header)) return;
    BodyWriter body(client, options.chunked);
    if (!body.write(*jpeg) || !body.finish()) return;
    // Counted only after the body and the last chunk have gone out.
    partsSent(client, 1, sent);
    closeGracefully(client);
}

void CameraServer::serveBlob(CameraConnection& client) const {
    const std::string framing = options.chunked ? "Transfer-Encoding: chunked\r\n"
                                                : "Content-Length: " + std::to_string(options.blobSize) + "\r\n";
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + framing + "Connection: close\r\n\r\n";
    if (!sendAll(client, header)) return;
    BodyWriter body(client, options.chunked);
    // About 1 MiB per send, a whole number of pattern periods so that the
    // pattern runs on across sends.
    const std::string block = pattern(251 * 4177);
    // With blobSize 0 the loop is skipped, and only the header and, when chunked, the last chunk
    // go out.
    for (std::uint64_t left = options.blobSize; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!body.write(block.data(), n)) return;
        left -= n;
    }
    if (body.finish()) closeGracefully(client);
}

void CameraServer::serveParts(CameraConnection& client) const {
    if (!sendAll(client, multipartHeader())) return;
    BodyWriter body(client, options.chunked);
    const std::string type = "application/octet-stream";
    const std::string bytes = pattern(static_cast<std::size_t>(options.partSize));
    // Every part but the last, each with the empty part after it; small
    // parts are batched so that every send is large. Every part of a batch
    // goes out at the batch's time: stamped parts carry it, so each batch is
    // made anew; unstamped batches are all alike and made once.
    auto one = [&](const SendTime& sent) {
        const std::string stamp = stampField(sent);
        return part(type, bytes, stamp) + (options.emptyParts ? part(type, "", stamp) : "");
    };
    // With emptyParts each unit is a part and its empty part, so it counts twice in the log.
    const std::uint64_t partsInOne = options.emptyParts ? 2 : 1;
    // A batch is about 1 MiB; a unit of one 100 KiB part with its headers is about 102.5 KB, which
    // gives 10 per batch.
    const std::uint64_t perBatch = std::max<std::uint64_t>(1, (1u << 20) / one(SendTime{}).size());
    std::string batch;
    std::size_t oneSize = 0;
    auto makeBatch = [&](std::uint64_t count, const SendTime& sent) {
        const std::string parts = one(sent);
        oneSize = parts.size();
        batch.clear();
        batch.reserve(static_cast<std::size_t>(count) * oneSize);
        for (std::uint64_t i = 0; i < count; ++i) batch += parts;
    };
    // Unstamped batches are made once with a zeroed time and reused; a shorter final batch sends
    // only the bytes of its first n units.
    if (!options.stamp) makeBatch(perBatch, SendTime{});
    // All parts but the last go out in batches, and the last goes out alone because it may carry
    // the close delimiter. With parts 0 the loop is skipped, and the body holds only the close
    // delimiter.
    for (std::uint64_t left = options.parts > 0 ? options.parts - 1 : 0; left > 0;) {
        const std::uint64_t n = std::min(left, perBatch);
        const SendTime sent = SendTime::now();
        if (options.stamp) makeBatch(n, sent);
        if (!body.write(batch.data(), static_cast<std::size_t>(n) * oneSize)) return;
        partsSent(client, n * partsInOne, sent);
        left -= n;
    }
    if (options.parts == 0) {
        if (body.write(closeDelimiter()) && body.finish()) closeGracefully(client);
        return;
    }
    const SendTime sent = SendTime::now();
    // The last part and whatever ends the body go out in one write.
    if (!body.write(part(type, bytes, stampField(sent), true) + ending())) return;
    partsSent(client, 1, sent);
    if (body.finish()) closeGracefully(client);
}
