#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Picture.h"
#include "PictureViewer.h"
#include "Session.h"

class Camera;
class RelayServer;

// One client connection, plain (Stream = tcp::socket) or TLS (Stream =
// ssl::stream<tcp::socket>): requests are read with Beast's parser within
// the limits (header size, the time a request may take) and answered, on
// one connection one after the other; a stream request turns it into a
// stream viewer of one camera until either side ends it. Its socket's
// executor is a strand of its own: everything it does runs there, one
// thing at a time, and what other threads ask of it (a picture, the stop)
// is posted there.
//
// A stream viewer holds at most two pictures: the one it is sending and
// the newest waiting; a newer picture replaces the waiting one, so a slow
// viewer skips pictures and never slows the camera or another viewer. Its
// socket keeps little unsent data in the kernel (TCP_NOTSENT_LOWAT), so that
// old pictures do not queue there either, and its next picture is taken
// only once the last has left the kernel. A viewer that takes nothing for
// viewerTimeout is dropped. The parts go out as the shared picture's
// part header and bytes, never copied.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>>,
                          public PictureViewer,
                          public Session {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, RelayServer& relay);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // The socket's executor must be a strand.
    void Start();
    void Offer(const PicturePtr& picture) override;
    void Shutdown(bool force) override;

private:
    using Clock = std::chrono::steady_clock;
    using Response = boost::beast::http::response<boost::beast::http::span_body<const char>>;
    enum class Phase { Handshake, Request, Respond, Wait, Streaming, Closing, Closed };

    boost::asio::ip::tcp::socket& Socket();
    void SetDeadline(Clock::time_point deadline);
    void OnTimer(const boost::system::error_code& error);

    void ReadRequest();
    void OnRequest(const boost::system::error_code& error);
    void Route();
    // A small answer; keepAlive: the connection reads the next request after it.
    void Respond(unsigned status, const std::string& contentType, std::string body, bool keepAlive);
    void RespondPicture(const PicturePtr& picture, bool keepAlive);
    void Challenge(bool stale, bool keepAlive);
    void Send(bool keepAlive);
    void OnSent(const boost::system::error_code& error, bool keepAlive);
    void WaitLatest(Camera& camera, bool keepAlive);

    void StartStream(Camera& camera);
    void OnStreamHeaderSent(const boost::system::error_code& error, Camera& camera);
    void OfferNow(const PicturePtr& picture);
    void ShutdownNow(bool force);
    // Starts the picture waiting, if any, once the viewer can take it.
    void SendNext();
    void SetUnsentLimit(int bytes);
    void WritePart();
    void OnPartWritten(const boost::system::error_code& error, std::size_t written);
    void WatchClient();
    void WriteEnd();
    void StopWatching();

    // Ends the connection properly: TLS's close_notify or the TCP end, then
    // what the client still sends is read and dropped until it closes (within
    // closeTimeout), so that an answer is not lost to a reset.
    void Close();
    void Drain();
    // Closes the socket now.
    void Abort();

    RelayServer& relay;
    const boost::asio::ip::tcp::socket::executor_type executor;  // the session's strand
    std::optional<Stream> stream;
    boost::asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Phase phase = Phase::Request;
    bool stopAsked = false;

    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    std::optional<Response> response;
    std::string responseBody;
    PicturePtr responsePicture;

    Camera* camera = nullptr;  // while it is a stream viewer
    bool viewerPlace = false;  // holds one of the relay's viewer places
    bool writing = false;
    bool ending = false;  // the stream ends after the part being sent
    PicturePtr current;   // being sent
    std::size_t sent = 0; // of current's part
    PicturePtr waiting;   // the newest picture not yet sent
    std::array<char, 512> discard{};
};

extern template class HttpSession<boost::asio::ip::tcp::socket>;
extern template class HttpSession<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
