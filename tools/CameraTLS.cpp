/*
 * Builds the OpenSSL server context that CameraTLS owns from a PEM certificate chain and key file,
 * with TLS 1.2 as the oldest protocol. The context is freed before each throw, because a
 * constructor that throws never runs the destructor. Each error message carries OpenSSL's first
 * queued reason.
 */
#include "CameraTLS.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace {

// Takes the oldest error on this thread's OpenSSL queue as text, then clears the rest so a later
// failure does not report a stale reason.
std::string reason() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

CameraTLS::CameraTLS(const std::string& certificateFile, const std::string& keyFile)
    : serverContext(SSL_CTX_new(TLS_server_method())) {
    if (serverContext == nullptr) throw std::runtime_error("cannot set up TLS: " + reason());
    SSL_CTX_set_min_proto_version(serverContext, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(serverContext, certificateFile.c_str()) != 1) {
        const std::string why = reason();
        SSL_CTX_free(serverContext);
        throw std::runtime_error("cannot use the certificate " + certificateFile + ": " + why);
    }
    if (SSL_CTX_use_PrivateKey_file(serverContext, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(serverContext) != 1) {
        const std::string why = reason();
        SSL_CTX_free(serverContext);
        throw std::runtime_error("cannot use the key " + keyFile + ": " + why);
    }
}

CameraTLS::~CameraTLS() { SSL_CTX_free(serverContext); }
