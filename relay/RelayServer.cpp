#include "RelayServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "HttpSession.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Why a PEM file cannot be used: the system's word when it cannot be read,
// else OpenSSL's for the error the loading met first.
std::string Unusable(const std::string& file, const error_code& error) {
    std::ifstream in(file);
    if (!in) return std::strerror(errno);
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    ERR_clear_error();
    return reason != nullptr ? reason : "not a PEM file it can use";
}

asio::ssl::context MakeTlsContext(const RelayOptions& options) {
    asio::ssl::context context(asio::ssl::context::tls_server);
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
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        throw std::runtime_error("the TLS key " + options.tlsKey + " does not belong to the certificate " +
                                 options.tlsCertificate);
    return context;
}

}  // namespace

RelayServer::RelayServer(RelayOptions options, FeedFactory feeds, Say say)
    : options(std::move(options)),
      feeds(std::move(feeds)),
      say(std::move(say)),
      auth(this->options.viewerUser, this->options.viewerPassword, this->options.Tls()),
      acceptor(io),
      acceptPause(io),
      stopTimer(io) {
    if (this->options.Tls()) tls.emplace(MakeTlsContext(this->options));
    for (const CameraSettings& camera : this->options.cameras)
        cameras.push_back(std::make_unique<Camera>(io, camera, this->feeds, this->options, this->say));
}

RelayServer::~RelayServer() {
    // Connections still open leave their cameras while those are there.
    const std::vector<Session*> open(sessions.begin(), sessions.end());
    for (Session* session : open) session->Shutdown(true);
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
    return acceptor.local_endpoint().port();
}

void RelayServer::Run() {
    for (const auto& camera : cameras) camera->Start();
    Accept();
    io.run();
}

void RelayServer::Stop() {
    asio::post(io, [this] { BeginStop(); });
}

void RelayServer::StopOnSignals() {
    signals.emplace(io, SIGINT, SIGTERM);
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
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    if (signals) {
        signals->cancel(ignored);
        signals->clear(ignored);
    }
    for (const auto& camera : cameras) camera->Stop();
    const std::vector<Session*> open(sessions.begin(), sessions.end());
    for (Session* session : open) session->Shutdown(false);
    if (sessions.empty()) return;
    // Viewers that do not take their last picture in time are closed.
    stopTimer.expires_after(options.stopTimeout);
    stopTimer.async_wait([this](const error_code& error) {
        if (error) return;
        const std::vector<Session*> left(sessions.begin(), sessions.end());
        for (Session* session : left) session->Shutdown(true);
    });
}

void RelayServer::Accept() {
    acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
        if (stopping || error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, say: a pause rather than a busy loop.
            acceptPause.expires_after(kAcceptPause);
            acceptPause.async_wait([this](const error_code& e) {
                if (!e && !stopping) Accept();
            });
            return;
        }
        if (sessions.size() >= options.maxViewers + options.maxOtherConnections) {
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

bool RelayServer::AdmitViewer() {
    if (streamViewers >= options.maxViewers) return false;
    ++streamViewers;
    return true;
}

void RelayServer::LeaveViewer() { --streamViewers; }

void RelayServer::Opened(Session& session) {
    sessions.insert(&session);
    ++openSessions;
}

void RelayServer::Closed(Session& session) {
    sessions.erase(&session);
    --openSessions;
    if (stopping && sessions.empty()) stopTimer.cancel();
}
