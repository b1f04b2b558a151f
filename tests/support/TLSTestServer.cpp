#include "TLSTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

TLSTestServer::TLSTestServer(const std::string& certificateFile, const std::string& keyFile,
                             std::vector<Reply> replies_)
    : replies(std::move(replies_)) {
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (context != nullptr) SSL_CTX_free(context);
        throw std::runtime_error("TLSTestServer: cannot use " + certificateFile + " and " + keyFile);
    }
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake, O_CLOEXEC) != 0) {
        if (listener >= 0) ::close(listener);
        SSL_CTX_free(context);
        throw std::runtime_error("TLSTestServer: cannot listen");
    }
    port = ntohs(address.sin_port);
    thread = std::thread([this] { Run(); });
}

TLSTestServer::~TLSTestServer() {
    const char stop = 1;
    if (::write(wake[1], &stop, 1) != 1) {
        // The thread still ends: every wait it makes is bounded.
    }
    thread.join();
    ::close(listener);
    ::close(wake[0]);
    ::close(wake[1]);
    SSL_CTX_free(context);
}

std::vector<std::string> TLSTestServer::Requests() const {
    std::lock_guard<std::mutex> hold(lock);
    return requests;
}

void TLSTestServer::Run() {
    for (size_t k = 0;; ++k) {
        pollfd entries[2] = {{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 || entries[0].revents != 0) return;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval timeout{kWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // By order, connections beyond the replies are closed at once.
        const bool byPath = !replies.empty() && !replies.front().path.empty();
        if (byPath || k < replies.size()) Serve(fd, k);
        ::close(fd);
    }
}

const TLSTestServer::Reply* TLSTestServer::ReplyFor(size_t k, const std::string& request) const {
    const bool byPath = !replies.empty() && !replies.front().path.empty();
    if (!byPath) return k < replies.size() ? &replies[k] : nullptr;
    // "GET /path HTTP/1.1"
    const size_t start = request.find(' ');
    const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    if (end == std::string::npos) return nullptr;
    const std::string path = request.substr(start + 1, end - start - 1);
    for (const Reply& reply : replies) {
        if (reply.path == path) return &reply;
    }
    return nullptr;
}

// The response in records of recordBytes, their bytes on the wire in pieces
// of pieceBytes with a short pause after each, so that the client receives
// parts of record headers and of records: the records go to memory first.
void TLSTestServer::SendInPieces(ssl_st* ssl, int fd, const Reply& reply) {
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);  // reads stay on the socket
    const size_t record = reply.recordBytes > 0 ? static_cast<size_t>(reply.recordBytes) : reply.response.size();
    for (size_t at = 0; at < reply.response.size(); at += record) {
        size_t sent = 0;
        SSL_write_ex(ssl, reply.response.data() + at, std::min(record, reply.response.size() - at), &sent);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char* wire = nullptr;
    const long length = BIO_get_mem_data(memory, &wire);
    for (long at = 0; at < length; at += reply.pieceBytes) {
        const size_t piece = static_cast<size_t>(std::min<long>(reply.pieceBytes, length - at));
        if (::send(fd, wire + at, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) break;
        ::usleep(200);
    }
    // What follows (close_notify) goes to the socket again.
    BIO_reset(memory);
    SSL_set_fd(ssl, fd);
}

void TLSTestServer::Serve(int fd, size_t k) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        size_t count = 0;
        while (request.find("\r\n\r\n") == std::string::npos && SSL_read_ex(ssl, buffer, sizeof buffer, &count) == 1)
            request.append(buffer, count);
        {
            std::lock_guard<std::mutex> hold(lock);
            requests.push_back(request);
        }
        const Reply* found = ReplyFor(k, request);
        const Reply none{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, 0, ""};
        const Reply& reply = found != nullptr ? *found : none;
        if (reply.pieceBytes > 0) {
            SendInPieces(ssl, fd, reply);
        } else {
            size_t sent = 0;
            SSL_write_ex(ssl, reply.response.data(), reply.response.size(), &sent);
        }
        // The silence ends early when the client is done (it closes, or
        // sends its close_notify), so that the next connection is not kept
        // waiting.
        pollfd stop[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(stop, 2, reply.holdMs);
        // Without close_notify the connection just ends, as when someone on
        // the path cuts it.
        if (reply.closeNotify) SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
}
