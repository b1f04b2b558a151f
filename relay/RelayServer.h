#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Camera.h"
#include "Feed.h"
#include "RelayOptions.h"
#include "Session.h"
#include "StatusPage.h"
#include "ViewerAuth.h"

// nilo-relay's server: it listens on one address (HTTP, or HTTPS with a
// certificate), reads each camera once through its Feed and serves it to
// any number of viewers (HttpSession). Its network threads (one per core by
// default) share one Asio context: each connection is a strand of its own,
// so that sending one picture to many viewers is spread over the cores;
// listening and stopping run on the server's own strand; each camera
// guards its state with a lock; the feeds' threads hand their pictures over
// by posting.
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
    // thread and the other network threads, until a stop has ended.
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

    // For the sessions, from any thread.
    const RelayOptions& Options() const { return options; }
    ViewerAuth& Auth() { return auth; }
    boost::asio::ssl::context* Tls() { return tls ? &*tls : nullptr; }
    Camera* FindCamera(std::string_view name);
    std::string StatusJson() const;
    std::string PageHtml() const;
    const std::string& PagePolicy() const { return page.ContentSecurityPolicy(); }
    bool Stopping() const { return stopping.load(); }
    // A stream viewer takes one of the maxViewers places, or is refused.
    bool AdmitViewer();
    void LeaveViewer();
    void Opened(const std::shared_ptr<Session>& session);
    void Closed(const Session& session);

private:
    void Accept();
    void BeginStop();
    // Every open connection, told to finish (or close at once).
    void ShutdownSessions(bool force);
    std::vector<Camera::Figures> Figures() const;

    RelayOptions options;
    FeedFactory feeds;
    Say say;
    ViewerAuth auth;
    StatusPage page;
    unsigned threads;
    std::mutex sessionsLock;
    std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
    std::atomic<std::size_t> openSessions{0};
    std::atomic<std::size_t> streamViewers{0};
    std::atomic<bool> stopping{false};
    std::optional<boost::asio::ssl::context> tls;

    boost::asio::io_context io;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer acceptPause;
    boost::asio::steady_timer stopTimer;
    std::optional<boost::asio::signal_set> signals;
    // Last: the cameras (and their timers) go before the network context.
    std::vector<std::unique_ptr<Camera>> cameras;
};
