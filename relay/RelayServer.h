#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Camera.h"
#include "Feed.h"
#include "RelayOptions.h"
#include "Session.h"
#include "StatusPage.h"
#include "ViewerAuth.h"

// nilo-relay's server: it listens on one address (HTTP, or HTTPS with a
// certificate), reads each camera once through its Feed and serves it to
// any number of viewers (HttpSession). All of it runs on one network
// thread, the one that calls Run: the cameras' state, the viewers and the
// sockets are touched there only, so nothing of it needs a lock; the feeds'
// threads hand their pictures over by posting to it.
class RelayServer {
public:
    using Say = std::function<void(const std::string&)>;

    // say: the relay's messages (a camera's state changes), one line each.
    // Throws std::runtime_error when the TLS certificate or key cannot be used.
    RelayServer(RelayOptions options, FeedFactory feeds, Say say);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds the address and listens; the port. Throws std::runtime_error.
    unsigned short Listen();
    // Starts the cameras that are always read and serves, on the calling
    // thread, until a stop has ended.
    void Run();
    // From any thread: viewers get the picture they are being sent, then the
    // end of their stream; the cameras stop; Run returns once every
    // connection is closed (or after options.stopTimeout).
    void Stop();
    // SIGINT and SIGTERM stop the relay (call before Run); a second one ends
    // the process at once.
    void StopOnSignals();
    // Client connections open now (from any thread).
    std::size_t OpenSessions() const { return openSessions.load(); }

    // For the sessions, on the network thread.
    const RelayOptions& Options() const { return options; }
    ViewerAuth& Auth() { return auth; }
    boost::asio::ssl::context* Tls() { return tls ? &*tls : nullptr; }
    Camera* FindCamera(std::string_view name);
    std::string StatusJson() const;
    std::string PageHtml() const;
    const std::string& PagePolicy() const { return page.ContentSecurityPolicy(); }
    bool Stopping() const { return stopping; }
    // A stream viewer takes one of the maxViewers places, or is refused.
    bool AdmitViewer();
    void LeaveViewer();
    void Opened(Session& session);
    void Closed(Session& session);

private:
    void Accept();
    void BeginStop();
    std::vector<Camera::Figures> Figures() const;

    RelayOptions options;
    FeedFactory feeds;
    Say say;
    ViewerAuth auth;
    StatusPage page;
    // Declared before the network context, so that sessions still held by
    // its handlers when it goes can leave this table.
    std::unordered_set<Session*> sessions;
    std::atomic<std::size_t> openSessions{0};
    std::size_t streamViewers = 0;
    bool stopping = false;
    std::optional<boost::asio::ssl::context> tls;

    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer acceptPause;
    boost::asio::steady_timer stopTimer;
    std::optional<boost::asio::signal_set> signals;
    // Last: the cameras (and their timers) go before the network context.
    std::vector<std::unique_ptr<Camera>> cameras;
};
