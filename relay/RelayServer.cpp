/*
 * Runs the accept loop and the stop on one strand of an io_context that several network threads
 * run. The constructor builds the TLS context and the cameras, Listen binds, and Run starts the
 * cameras and the accept loop on that strand before every thread enters io.run. Each accepted
 * socket gets its own strand and a plain or TLS HttpSession; sessions register through Opened and
 * Closed under sessionsLock, and stream viewers take and give back places through AdmitViewer and
 * LeaveViewer. A stop closes the acceptor, stops the cameras, asks each session to finish and
 * forces the rest after stopTimeout.
 */
#include "RelayServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "HttpSession.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Why a PEM file cannot be used: the system's word when it cannot be read,
// else OpenSSL's for the error the loading met first.
std::string Unusable(const std::string& file, const error_code& error) {
    // A file that cannot even be opened is explained by errno from the failed open; otherwise the
    // OpenSSL error code carried in error is turned into its reason text.
    std::ifstream in(file);
    if (!in) return std::strerror(errno);
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    ERR_clear_error();
    return reason != nullptr ? reason : "not a PEM file it can use";
}

asio::ssl::context MakeTlsContext(const RelayOptions& options) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    // Protocol versions older than TLS 1.2 are refused, and renegotiation is turned off below,
    // through the native OpenSSL handle.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
    error_code error;
    context.use_certificate_chain_file(options.tlsCertificate, error);
    if (error)
        throw std::runtime_error("cannot use the TLS certificate " + options.tlsCertificate + ": " +
                                 Unusable(options.tlsCertificate, error));
    context.use_private_key_file(options.tlsKey, asio::ssl::context::pem, error);
    if (error) throw std::runtime_error("cannot use the TLS key " + options.tlsKey + ": " + Unusable(options.tlsKey, error));
    // Loading the key does not show that it matches the certificate; this check fails at
    // construction rather than at every handshake.
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        throw std::runtime_error("the TLS key " + options.tlsKey + " does not belong to the certificate " +
                                 options.tlsCertificate);
    return context;
}

// 0 means automatic: hardware_concurrency clamped to 1..4, so an unknown count (reported as 0)
// gives 1 and eight cores give 4; any number asked for is used as it is.
unsigned ThreadsFor(unsigned asked) {
    if (asked > 0) return asked;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace

// The initializers read this->options, not the moved-from parameter, and rely on the header's
// member order: threads is declared before io, which takes it as its concurrency hint.
RelayServer::RelayServer(RelayOptions options, FeedFactory feeds, Say say)
    : options(std::move(options)),
      feeds(std::move(feeds)),
      say(std::move(say)),
      auth(this->options.viewerUser, this->options.viewerPassword, this->options.Tls()),
      threads(ThreadsFor(this->options.threads)),
      io(static_cast<int>(threads)),
      strand(asio::make_strand(io)),
      acceptor(strand),
      acceptPause(strand),
      stopTimer(strand) {
    if (this->options.Tls()) tls.emplace(MakeTlsContext(this->options));
    for (const CameraSettings& camera : this->options.cameras)
        cameras.push_back(std::make_unique<Camera>(io, camera, this->feeds, this->options, this->say));
}

RelayServer::~RelayServer() {
    // Whatever is still open closes now, and the context's work runs out,
    // while the cameras are there for the connections to leave.
    io.restart();
    // restart is needed because io.run returns at once on a context that has already stopped;
    // BeginStop does nothing if a stop already ran, and ShutdownSessions(true) closes whatever is
    // left.
    asio::post(strand, [this] {
        BeginStop();
        ShutdownSessions(true);
    });
    io.run();
}

unsigned short RelayServer::Listen() {
    error_code error;
    const asio::ip::address address = asio::ip::make_address(options.host, error);
    if (error) throw std::runtime_error("cannot listen on " + options.host + ": not a numeric address");
    const tcp::endpoint endpoint(address, options.port);
    const std::string where = (address.is_v6() ? "[" + options.host + "]" : options.host) + ":" +
                              std::to_string(options.port);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw std::runtime_error("cannot listen on " + where + ": " + error.message());
    // The actual port, which differs from options.port when that is 0 and the system chose one.
    return acceptor.local_endpoint().port();
}

void RelayServer::Run() {
    // Posted before any thread runs, so the cameras are started before the first accept can bring
    // in a connection.
    asio::post(strand, [this] {
        for (const auto& camera : cameras) camera->Start();
        Accept();
    });
    std::vector<std::thread> helpers;
    // The calling thread is one of the threads runners, so threads = 4 starts three helpers; Run
    // returns only after all four have left io.run.
    for (unsigned k = 1; k < threads; ++k) helpers.emplace_back([this] { io.run(); });
    io.run();
    for (std::thread& helper : helpers) helper.join();
}

void RelayServer::Stop() {
    // On the server's strand, as everything that touches the acceptor and
    // the stop timer is.
    asio::post(strand, [this] { BeginStop(); });
}

void RelayServer::StopOnSignals() {
    signals.emplace(strand, SIGINT, SIGTERM);
    signals->async_wait([this](const error_code& error, int) {
        if (error) return;
        // Removing them gives the signals their default action back: a
        // second one ends the process at once.
        error_code ignored;
        signals->clear(ignored);
        BeginStop();
    });
}

void RelayServer::BeginStop() {
    // exchange lets only the first caller proceed; Stop, a signal and the destructor can each
    // reach here.
    if (stopping.exchange(true)) return;
    error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    if (signals) {
        signals->cancel(ignored);
        signals->clear(ignored);
    }
    for (const auto& camera : cameras) camera->Stop();
    ShutdownSessions(false);
    if (openSessions.load() == 0) return;
    // Viewers that do not take their last picture in time are closed.
    stopTimer.expires_after(options.stopTimeout);
    stopTimer.async_wait([this](const error_code& error) {
        if (!error) ShutdownSessions(true);
    });
}

void RelayServer::ShutdownSessions(bool force) {
    // Weak pointers are copied under the lock, and Shutdown is called after it is released; a
    // session already destroyed fails to lock and is skipped.
    std::vector<std::weak_ptr<Session>> open;
    {
        const std::lock_guard<std::mutex> hold(sessionsLock);
        for (const auto& entry : sessions) open.push_back(entry.second);
    }
    for (const std::weak_ptr<Session>& weak : open)
        if (const std::shared_ptr<Session> session = weak.lock()) session->Shutdown(force);
}

void RelayServer::Accept() {
    // Each connection's socket runs on a strand of its own.
    acceptor.async_accept(asio::make_strand(io), [this](const error_code& error, tcp::socket socket) {
        // operation_aborted comes from BeginStop closing the acceptor; not calling Accept again
        // ends the loop.
        if (stopping || error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, say: a pause rather than a busy loop.
            acceptPause.expires_after(kAcceptPause);
            acceptPause.async_wait([this](const error_code& e) {
                if (!e && !stopping) Accept();
            });
            return;
        }
        // The cap is the sum of both limits, e.g. 256 + 64 = 320 open sessions; any further socket
        // is closed at once, without a response.
        if (openSessions.load() >= options.maxViewers + options.maxOtherConnections) {
            error_code ignored;
            socket.close(ignored);
        } else if (tls) {
            std::make_shared<HttpSession<asio::ssl::stream<tcp::socket>>>(std::move(socket), *this)->Start();
        } else {
            std::make_shared<HttpSession<tcp::socket>>(std::move(socket), *this)->Start();
        }
        Accept();
    });
}

Camera* RelayServer::FindCamera(std::string_view name) {
    for (const auto& camera : cameras)
        if (camera->Name() == name) return camera.get();
    return nullptr;
}

std::vector<Camera::Figures> RelayServer::Figures() const {
    std::vector<Camera::Figures> figures;
    for (const auto& camera : cameras) figures.push_back(camera->Snapshot());
    return figures;
}

std::string RelayServer::StatusJson() const { return StatusPage::Json(Figures()); }

std::string RelayServer::PageHtml() const { return page.Html(Figures()); }

// On failure compare_exchange_weak reloads now, so the limit is rechecked on every try; with
// maxViewers 256 and 255 places taken, one caller gets the last place and any concurrent one is
// refused.
bool RelayServer::AdmitViewer() {
    std::size_t now = streamViewers.load();
    do {
        if (now >= options.maxViewers) return false;
    } while (!streamViewers.compare_exchange_weak(now, now + 1));
    return true;
}

void RelayServer::LeaveViewer() { --streamViewers; }

void RelayServer::Opened(const std::shared_ptr<Session>& session) {
    const std::lock_guard<std::mutex> hold(sessionsLock);
    sessions[session.get()] = session;
    ++openSessions;
}

// erase returning 0 means the session was never registered or was already closed, so the count is
// never lowered twice for one session.
void RelayServer::Closed(const Session& session) {
    {
        const std::lock_guard<std::mutex> hold(sessionsLock);
        if (sessions.erase(&session) == 0) return;
        // Only the last session to close during a stop goes on; cancelling the stop timer makes
        // its handler see an error and skip the forced shutdown, so no wait is left to hold the
        // context.
        if (--openSessions > 0 || !stopping.load()) return;
    }
    // The last connection of a stop: nothing left to wait for.
    asio::post(strand, [this] { stopTimer.cancel(); });
}
