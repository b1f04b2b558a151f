#include "CameraConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "CameraTLS.h"

CameraConnection::CameraConnection(int fd, const CameraTLS* tls, std::uint64_t number)
    : socket(fd), connectionNumber(number) {
    if (tls != nullptr) {
        ssl = SSL_new(tls->context());
        if (ssl != nullptr) SSL_set_fd(ssl, fd);
    }
}

CameraConnection::~CameraConnection() {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(socket);
}

bool CameraConnection::handshake() {
    if (ssl == nullptr) return true;
    const bool done = SSL_accept(ssl) == 1;
    ERR_clear_error();
    return done;
}

long CameraConnection::receive(char* buffer, std::size_t size) {
    if (ssl == nullptr) return static_cast<long>(::recv(socket, buffer, size, 0));
    std::size_t count = 0;
    const int limit = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int rc = SSL_read_ex(ssl, buffer, static_cast<std::size_t>(limit), &count);
    if (rc == 1) return static_cast<long>(count);
    const bool closed = SSL_get_error(ssl, rc) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return closed ? 0 : -1;
}

bool CameraConnection::sendAll(const char* data, std::size_t length) {
    while (length > 0) {
        if (ssl != nullptr) {
            std::size_t sent = 0;
            if (SSL_write_ex(ssl, data, length, &sent) != 1) {
                ERR_clear_error();
                return false;  // the client went away
            }
            data += sent;
            length -= sent;
            continue;
        }
        const ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;  // the client went away
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void CameraConnection::closeGracefully() {
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        ERR_clear_error();
    }
    ::shutdown(socket, SHUT_WR);
    timeval timeout{};
    timeout.tv_sec = 2;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char scratch[4096];
    while (::recv(socket, scratch, sizeof scratch, 0) > 0) {
    }
}
