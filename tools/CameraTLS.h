#pragma once

#include <string>

struct ssl_ctx_st;

// The camera server's TLS identity: its certificate chain and private key,
// read from PEM files, as an OpenSSL server context (TLS 1.2 and newer)
// that every client connection shares.
class CameraTLS {
public:
    // Throws std::runtime_error with OpenSSL's reason when the files cannot
    // be read or the key does not belong to the certificate.
    CameraTLS(const std::string& certificateFile, const std::string& keyFile);
    ~CameraTLS();
    CameraTLS(const CameraTLS&) = delete;
    CameraTLS& operator=(const CameraTLS&) = delete;

    ssl_ctx_st* context() const { return serverContext; }

private:
    ssl_ctx_st* serverContext;
};
