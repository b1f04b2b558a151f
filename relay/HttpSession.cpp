/*
 * Serves one viewer connection, over plain TCP or over TLS, from the first request to the closed
 * socket. A Beast parser reads each request; GET is routed to the page, the status JSON, a
 * camera's latest picture or its multipart MJPEG stream, and plain answers may keep the connection
 * alive for the next request. The phase field guards every completion handler: a handler whose
 * phase no longer matches returns at once, so completions that arrive after Close or Abort do
 * nothing. One timer with a movable deadline bounds whatever the session waits on. While
 * streaming, at most one picture waits and one is being written; a newer offer replaces the
 * waiting one.
 */
#include "HttpSession.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>
#include <type_traits>

#include "Camera.h"
#include "RelayServer.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using TlsStream = asio::ssl::stream<tcp::socket>;

// Unsent bytes a viewer's socket keeps in the kernel before it takes no
// more: enough to keep a fast connection busy, little enough that old
// pictures do not queue there.
constexpr int kUnsentLimit = 32 * 1024;

// Ends each part after its picture bytes; WritePart uses only its first two bytes, not the
// terminator.
constexpr char kLineEnd[] = "\r\n";

// The closing boundary of the multipart answer, which WriteEnd sends when a stream ends.
std::string CloseDelimiter() { return std::string("--") + Picture::kBoundary + "--\r\n"; }

// Set on every answer, errors included, and on the stream's header.
void CommonFields(http::response_header<>& header) {
    header.set(http::field::cache_control, "no-store");
    header.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

// The request buffer is sized to the header limit plus 4096 bytes, so a pipelined request already
// read stays in it for the next parse.
template <class Stream>
HttpSession<Stream>::HttpSession(tcp::socket socket, RelayServer& relay)
    : relay(relay),
      executor(socket.get_executor()),
      timer(socket.get_executor()),
      // Room for a request header and a little of a pipelined one.
      buffer(relay.Options().maxRequestHeader + 4096) {
    // The TLS stream is built on the socket and the relay's SSL context; the plain variant wraps
    // only the socket.
    if constexpr (std::is_same_v<Stream, TlsStream>)
        stream.emplace(std::move(socket), *relay.Tls());
    else
        stream.emplace(std::move(socket));
}

// Releases the camera watch and the viewer place if Close or Abort has not already done so, then
// takes the session off the relay's list.
template <class Stream>
HttpSession<Stream>::~HttpSession() {
    StopWatching();
    if (viewerPlace) relay.LeaveViewer();
    relay.Closed(*this);
}

// The TCP socket itself, or the one under TLS; socket options, the ioctl, cancel and close all go
// to it.
template <class Stream>
tcp::socket& HttpSession<Stream>::Socket() {
    return beast::get_lowest_layer(*stream);
}

template <class Stream>
void HttpSession<Stream>::Start() {
    // shared_from_this needs the session to be owned by a shared_ptr before Start is called.
    relay.Opened(this->shared_from_this());
    error_code ignored;
    // Small part headers then leave at once instead of waiting to be merged with later bytes.
    Socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        phase = Phase::Handshake;
        SetDeadline(Clock::now() + relay.Options().requestTimeout);
        // The handshake is bounded by the request timeout, like a request read.
        stream->async_handshake(asio::ssl::stream_base::server,
                                [self = this->shared_from_this()](const error_code& error) {
                                    // Abort (for example from the timer) may have run during the
                                    // handshake; then nothing follows.
                                    if (self->phase != Phase::Handshake) return;
                                    if (error) return self->Abort();
                                    self->ReadRequest();
                                });
    } else {
        ReadRequest();
    }
}

// One timer per connection, for whatever it waits on now: it fires at the
// deadline it was set for; a deadline moved later since is waited for again,
// one moved earlier sets it anew.
template <class Stream>
void HttpSession<Stream>::SetDeadline(Clock::time_point when) {
    // Example: the timer is armed for 10 s and the deadline moves to 20 s: only the field changes;
    // at 10 s OnTimer finds time left and waits again until 20 s. Moved to 2 s instead, expires_at
    // cancels the pending wait, whose handler then gets an error and returns, and a new wait
    // starts. A max() deadline arms nothing.
    const bool sooner = when < deadline;
    deadline = when;
    if (!sooner || when == Clock::time_point::max()) return;
    timer.expires_at(when);
    timer.async_wait([self = this->shared_from_this()](const error_code& error) { self->OnTimer(error); });
}

template <class Stream>
void HttpSession<Stream>::OnTimer(const error_code& error) {
    // An error here is the cancellation by expires_at or by Abort's timer.cancel.
    if (error || phase == Phase::Closed) return;
    if (Clock::now() >= deadline) return Abort();
    // The deadline became max() after the timer was armed, as in streaming; the timer stops, and
    // any later finite deadline counts as sooner, so SetDeadline arms it again.
    if (deadline == Clock::time_point::max()) return;
    timer.expires_at(deadline);
    timer.async_wait([self = this->shared_from_this()](const error_code& e) { self->OnTimer(e); });
}

template <class Stream>
void HttpSession<Stream>::ReadRequest() {
    // After ShutdownNow, no further request is read on a kept-alive connection.
    if (stopAsked) return Abort();
    phase = Phase::Request;
    // Each request gets a fresh parser, while the buffer keeps the bytes already read past the
    // last request.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(relay.Options().maxRequestHeader));
    SetDeadline(Clock::now() + relay.Options().requestTimeout);
    http::async_read(*stream, buffer, *parser,
                     [self = this->shared_from_this()](const error_code& error, std::size_t) { self->OnRequest(error); });
}

template <class Stream>
void HttpSession<Stream>::OnRequest(const error_code& error) {
    if (phase != Phase::Request) return;
    // A header beyond maxRequestHeader comes back as header_limit or buffer_overflow and gets a
    // 431, then the connection closes.
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return Respond(431, "text/plain", "the request's header is too large\n", false);
    // The client left, reset the connection or the read was cancelled: nobody is left to answer.
    if (error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::operation_aborted ||
        error == asio::error::connection_reset || error == asio::ssl::error::stream_truncated)
        return Abort();
    // Any other parse error gets a 400, and the connection closes.
    if (error) return Respond(400, "text/plain", "malformed request\n", false);
    Route();
}

template <class Stream>
void HttpSession<Stream>::Route() {
    const auto& request = parser->get();
    // Once the relay is stopping, every answer closes its connection.
    const bool keepAlive = request.keep_alive() && !relay.Stopping();
    if (request.method() != http::verb::get) {
        Respond(405, "text/plain", "only GET is served here\n", false);
        // Respond only posts the send, so a field set after it still goes out.
        response->set(http::field::allow, "GET");
        return;
    }
    const std::string target(request.target());
    ViewerAuth& auth = relay.Auth();
    // Viewer authentication comes before everything else, the stopping answer included; a Stale
    // verdict asks the client to retry with a new challenge.
    if (auth.Required()) {
        const auto authorization = request[http::field::authorization];
        const ViewerAuth::Verdict verdict =
            auth.Check("GET", target, std::string_view(authorization.data(), authorization.size()));
        if (verdict != ViewerAuth::Verdict::Granted) return Challenge(verdict == ViewerAuth::Verdict::Stale, keepAlive);
    }
    if (relay.Stopping()) return Respond(503, "text/plain", "the relay is stopping\n", false);
    // The query is dropped, so "/status.json?x=1" still matches.
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/") {
        Respond(200, "text/html; charset=utf-8", relay.PageHtml(), keepAlive);
        response->set("Content-Security-Policy", relay.PagePolicy());
        response->set("Referrer-Policy", "no-referrer");
        return;
    }
    if (path == "/status.json") return Respond(200, "application/json", relay.StatusJson(), keepAlive);
    static const std::string kCameras = "/cameras/";
    // Example: "/cameras/front/stream.mjpg" gives rest "front/stream.mjpg", slash 5, the camera
    // "front" and what "stream.mjpg". "/cameras/front" has no slash and gets a 404, as does
    // "/cameras/front/a/latest.jpg".
    if (path.compare(0, kCameras.size(), kCameras) == 0) {
        const std::string rest = path.substr(kCameras.size());
        const std::size_t slash = rest.find('/');
        Camera* found = slash == std::string::npos ? nullptr : relay.FindCamera(rest.substr(0, slash));
        const std::string what = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (found != nullptr && what == "stream.mjpg") return StartStream(*found);
        if (found != nullptr && what == "latest.jpg") return WaitLatest(*found, keepAlive);
    }
    Respond(404, "text/plain", "no such page here\n", keepAlive);
}

template <class Stream>
void HttpSession<Stream>::Respond(unsigned status, const std::string& contentType, std::string body, bool keepAlive) {
    // The body stays in the member, since the span points into it until the write completes; 11 is
    // HTTP/1.1.
    responseBody = std::move(body);
    response.emplace(static_cast<http::status>(status), 11);
    CommonFields(*response);
    response->set(http::field::content_type, contentType);
    response->body() = beast::span<const char>(responseBody.data(), responseBody.size());
    response->content_length(responseBody.size());
    response->keep_alive(keepAlive);
    // Sent once the caller has added its fields.
    asio::post(executor, [self = this->shared_from_this(), keepAlive] { self->Send(keepAlive); });
    phase = Phase::Respond;
}

template <class Stream>
void HttpSession<Stream>::RespondPicture(const PicturePtr& picture, bool keepAlive) {
    // The body spans the picture's own bytes, so responsePicture holds the picture until the write
    // ends; no caller adds fields, so it is sent at once.
    responsePicture = picture;
    response.emplace(http::status::ok, 11);
    CommonFields(*response);
    response->set(http::field::content_type, picture->ContentType());
    if (!picture->Stamp().empty()) response->set("X-Sent-Monotonic-Us", picture->Stamp());
    response->body() = beast::span<const char>(picture->Bytes().data(), picture->Bytes().size());
    response->content_length(picture->Bytes().size());
    response->keep_alive(keepAlive);
    Send(keepAlive);
}

template <class Stream>
void HttpSession<Stream>::Challenge(bool stale, bool keepAlive) {
    // insert rather than set, so each challenge becomes a WWW-Authenticate field of its own.
    Respond(401, "text/plain", "this relay needs a user and a password\n", keepAlive);
    for (const std::string& challenge : relay.Auth().Challenges(stale))
        response->insert(http::field::www_authenticate, challenge);
}

template <class Stream>
void HttpSession<Stream>::Send(bool keepAlive) {
    // Close or Abort may have run between the post and this call.
    if (phase == Phase::Closing || phase == Phase::Closed) return;
    phase = Phase::Respond;
    SetDeadline(Clock::now() + relay.Options().viewerTimeout);
    http::async_write(*stream, *response,
                      [self = this->shared_from_this(), keepAlive](const error_code& error, std::size_t) {
                          self->OnSent(error, keepAlive);
                      });
}

template <class Stream>
void HttpSession<Stream>::OnSent(const error_code& error, bool keepAlive) {
    // A write completing after Close or Abort is ignored.
    if (phase != Phase::Respond) return;
    if (error) return Abort();
    // The answer's memory is freed before the next request is read.
    response.reset();
    responseBody.clear();
    responsePicture.reset();
    // A kept-alive connection goes back to reading; otherwise it closes.
    if (keepAlive && !stopAsked && !relay.Stopping())
        ReadRequest();
    else
        Close();
}

template <class Stream>
void HttpSession<Stream>::WaitLatest(Camera& from, bool keepAlive) {
    // ShutdownNow leaves this phase alone, since the camera answers it as it stops.
    phase = Phase::Wait;
    // The camera answers within its own wait; this bounds a lost answer.
    SetDeadline(Clock::now() + relay.Options().firstPictureWait + std::chrono::seconds(5));
    // The camera answers on any thread.
    from.WaitForPicture([self = this->shared_from_this(), keepAlive](PicturePtr picture, const std::string& reason) {
        // Session state is touched only on its executor; if the timer aborted the session
        // meanwhile, the phase check drops the answer, and keep-alive is judged again at answer
        // time.
        asio::post(self->executor, [self, keepAlive, picture, reason] {
            if (self->phase != Phase::Wait) return;
            if (picture)
                self->RespondPicture(picture, keepAlive && !self->stopAsked);
            else
                self->Respond(503, "text/plain", reason + "\n", keepAlive && !self->stopAsked);
        });
    });
}

template <class Stream>
void HttpSession<Stream>::StartStream(Camera& from) {
    // Refused by the relay: 503, and the connection closes. viewerPlace marks the place as held
    // until Close, Abort or the destructor gives it back, each clearing or ending it so it is
    // released once.
    if (!relay.AdmitViewer()) return Respond(503, "text/plain", "too many viewers\n", false);
    viewerPlace = true;
    phase = Phase::Streaming;
    // What the client sends from now on is read and dropped; the request's
    // buffer is given back.
    buffer = beast::flat_buffer(0);
    parser.reset();
    SetUnsentLimit(kUnsentLimit);
    response.emplace(http::status::ok, 11);
    CommonFields(*response);
    response->set(http::field::content_type, std::string("multipart/x-mixed-replace;boundary=") + Picture::kBoundary);
    // No content length: the header goes out alone, the parts follow on the raw stream, and the
    // answer ends when the connection does.
    response->keep_alive(false);
    // While writing is set, ShutdownNow leaves the end to the write's completion instead of
    // starting a second write.
    writing = true;
    SetDeadline(Clock::now() + relay.Options().viewerTimeout);
    http::async_write(*stream, *response, [self = this->shared_from_this(), &from](const error_code& error, std::size_t) {
        self->OnStreamHeaderSent(error, from);
    });
}

template <class Stream>
void HttpSession<Stream>::OnStreamHeaderSent(const error_code& error, Camera& from) {
    // A stop asked during the header write ends the stream now, before the camera is watched.
    if (phase != Phase::Streaming) return;
    if (error) return Abort();
    response.reset();
    writing = false;
    if (ending) return WriteEnd();
    // Set without SetDeadline: the timer armed for the header write fires, sees max() and stops,
    // so an idle viewer is kept.
    deadline = Clock::time_point::max();
    camera = &from;
    WatchClient();
    // The newest picture first, then every one after it.
    if (const PicturePtr first = from.Watch(this->shared_from_this())) OfferNow(first);
}

template <class Stream>
void HttpSession<Stream>::Offer(const PicturePtr& picture) {
    // Posted onto the session's executor, so it may be called from any thread; the captured
    // shared_ptr keeps the session alive until it runs.
    asio::post(executor, [self = this->shared_from_this(), picture] { self->OfferNow(picture); });
}

template <class Stream>
void HttpSession<Stream>::OfferNow(const PicturePtr& picture) {
    if (phase != Phase::Streaming || ending) return;
    // The newest picture wins: a viewer slower than the camera skips pictures instead of queuing
    // them.
    waiting = picture;  // the one waiting before, if any, is skipped
    // During a write, its completion calls SendNext, which takes whatever is waiting then.
    if (!writing) SendNext();
}

template <class Stream>
void HttpSession<Stream>::SendNext() {
    if (ending) return WriteEnd();
    if (!waiting) {
        deadline = Clock::time_point::max();  // a viewer of a camera that is down stays
        return;
    }
    // The next picture is taken when the last one has left the kernel: a
    // viewer that reads slowly then gets the newest picture there is when
    // it can take one, not one chosen while the last still waited for it.
    int unsent = 0;
    // SIOCOUTQNSD gives the bytes in the socket queue not yet sent (Linux only). With a low-water
    // mark of 1 the socket counts as writable only once that is 0; the completion restores the 32
    // KiB limit and calls SendNext, which takes the newest waiting picture at that moment. If the
    // ioctl fails, the picture is sent at once.
    if (::ioctl(Socket().native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0) {
        writing = true;
        SetUnsentLimit(1);  // writable once nothing is left unsent
        SetDeadline(Clock::now() + relay.Options().viewerTimeout);
        Socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](const error_code& error) {
            if (self->phase != Phase::Streaming) return;
            if (error) return self->Abort();
            self->SetUnsentLimit(kUnsentLimit);
            self->writing = false;
            self->SendNext();
        });
        return;
    }
    // The waiting slot is emptied here, and the byte offset starts again for the new part.
    current = std::move(waiting);
    sent = 0;
    WritePart();
}

template <class Stream>
void HttpSession<Stream>::SetUnsentLimit(int bytes) {
    ::setsockopt(Socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

template <class Stream>
void HttpSession<Stream>::WritePart() {
    writing = true;
    SetDeadline(Clock::now() + relay.Options().viewerTimeout);
    // A part is its header, the picture's bytes and a CRLF.
    const std::array<asio::const_buffer, 3> part = {asio::buffer(current->PartHeader()), asio::buffer(current->Bytes()),
                                                    asio::buffer(kLineEnd, 2)};
    // What is left of the part after the bytes already sent.
    std::array<asio::const_buffer, 3> rest{};
    // Example: header 80 bytes, picture 1000, sent 500: the header is skipped (skip becomes 420),
    // the picture's buffer starts 420 bytes in, the CRLF goes whole; the third slot of rest stays
    // empty.
    std::size_t skip = sent;
    std::size_t n = 0;
    for (const asio::const_buffer& piece : part) {
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        rest[n++] = piece + skip;
        skip = 0;
    }
    // async_write_some may write less than asked; OnPartWritten resumes from the new offset.
    stream->async_write_some(rest, [self = this->shared_from_this()](const error_code& error, std::size_t written) {
        self->OnPartWritten(error, written);
    });
}

template <class Stream>
void HttpSession<Stream>::OnPartWritten(const error_code& error, std::size_t written) {
    if (phase != Phase::Streaming) return;
    if (error) return Abort();
    sent += written;
    // The part is done only once header, bytes and both CRLF bytes have all gone.
    if (sent < current->PartHeader().size() + current->Bytes().size() + 2) return WritePart();
    current.reset();
    writing = false;
    SendNext();
}

template <class Stream>
void HttpSession<Stream>::WatchClient() {
    // The read detects the viewer leaving; Close's cancel ends it, and its handler, no longer in
    // Streaming, returns.
    stream->async_read_some(asio::buffer(discard), [self = this->shared_from_this()](const error_code& error, std::size_t) {
        if (self->phase != Phase::Streaming) return;
        if (error) return self->Abort();  // the viewer went away
        self->WatchClient();
    });
}

template <class Stream>
void HttpSession<Stream>::WriteEnd() {
    // After StopWatching no new picture comes from the camera, and an Offer already posted returns
    // in OfferNow because ending is set.
    StopWatching();
    writing = true;
    SetDeadline(Clock::now() + relay.Options().closeTimeout);
    // The delimiter is kept in responseBody so the buffer outlives the write.
    responseBody = CloseDelimiter();
    asio::async_write(*stream, asio::buffer(responseBody),
                      [self = this->shared_from_this()](const error_code& error, std::size_t) {
                          if (self->phase != Phase::Streaming) return;
                          self->writing = false;
                          if (error) return self->Abort();
                          self->Close();
                      });
}

template <class Stream>
void HttpSession<Stream>::StopWatching() {
    // Camera cleared after Unwatch, so the calls from WriteEnd, Close, Abort and the destructor
    // unwatch only once.
    if (camera == nullptr) return;
    camera->Unwatch(*this);
    camera = nullptr;
}

template <class Stream>
void HttpSession<Stream>::Shutdown(bool force) {
    // Posted, so it may be called from any thread.
    asio::post(executor, [self = this->shared_from_this(), force] { self->ShutdownNow(force); });
}

template <class Stream>
void HttpSession<Stream>::ShutdownNow(bool force) {
    // stopAsked is read by ReadRequest, OnSent and WaitLatest's answer.
    stopAsked = true;
    if (force) return Abort();
    switch (phase) {
        case Phase::Handshake:
        case Phase::Request:
            Abort();  // nothing is owed to it
            break;
        case Phase::Streaming:
            // The waiting picture is dropped; if a write is under way, its completion reaches
            // WriteEnd through OnStreamHeaderSent or SendNext.
            ending = true;
            waiting.reset();
            if (!writing) WriteEnd();
            break;
        case Phase::Respond:  // closes once the answer is sent
        case Phase::Wait:     // the camera answers it as it stops
        case Phase::Closing:
        case Phase::Closed:
            break;
    }
}

template <class Stream>
void HttpSession<Stream>::Close() {
    // Repeated calls do nothing.
    if (phase == Phase::Closing || phase == Phase::Closed) return;
    phase = Phase::Closing;
    StopWatching();
    if (viewerPlace) {
        relay.LeaveViewer();
        viewerPlace = false;
    }
    // When closeTimeout passes, the timer aborts the close.
    SetDeadline(Clock::now() + relay.Options().closeTimeout);
    // A read still waiting (a stream viewer's) ends first.
    error_code ignored;
    // WatchClient's read ends with operation_aborted, and its handler returns because the phase is
    // now Closing.
    Socket().cancel(ignored);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        // TLS sends its close notice, then aborts whatever the outcome.
        stream->async_shutdown([self = this->shared_from_this()](const error_code&) { self->Abort(); });
    } else {
        // Plain TCP: only the sending side is shut, and Drain reads until the client closes (end
        // of file is an error too), then aborts.
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        Drain();
    }
}

template <class Stream>
void HttpSession<Stream>::Drain() {
    Socket().async_read_some(asio::buffer(discard),
                             [self = this->shared_from_this()](const error_code& error, std::size_t) {
                                 if (self->phase != Phase::Closing) return;
                                 if (error) return self->Abort();
                                 self->Drain();
                             });
}

template <class Stream>
void HttpSession<Stream>::Abort() {
    // Closed is final; any handler still pending returns on its phase check.
    if (phase == Phase::Closed) return;
    phase = Phase::Closed;
    StopWatching();
    if (viewerPlace) {
        relay.LeaveViewer();
        viewerPlace = false;
    }
    waiting.reset();
    error_code ignored;
    // Closing the socket ends its pending operations; the timer is cancelled too.
    Socket().close(ignored);
    timer.cancel();
}

// The session is built for exactly these two stream types: plain TCP and TLS over TCP.
template class HttpSession<tcp::socket>;
template class HttpSession<TlsStream>;
