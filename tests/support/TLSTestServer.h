#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

// A loopback TLS server (127.0.0.1, any free port) for what the real servers
// of the tests do not do on request. Connection k, in the order of
// acceptance, plays reply k, or, where the replies name paths, the reply for
// the path of its request: the handshake, the request read through
// "\r\n\r\n", the response, a silence of holdMs with the connection open
// (shorter if the client closes first), then the end of the connection, with
// close_notify, or cut off without it.
// Connections are served one after the other; every wait is bounded
// (kWaitMs); the destructor stops and joins.
// Linux only (OpenSSL).
class TLSTestServer {
public:
    static constexpr int kWaitMs = 5000;

    struct Reply {
        std::string response;
        bool closeNotify = true;
        int holdMs = 0;
        std::string path;  // the request's path this reply is for; empty: by order
        // When not 0: the response in records of recordBytes (0: one),
        // their bytes sent pieceBytes at a time.
        int recordBytes = 0;
        int pieceBytes = 0;
    };

    // Throws std::runtime_error when the certificate or key cannot be used
    // or nothing can listen.
    TLSTestServer(const std::string& certificateFile, const std::string& keyFile, std::vector<Reply> replies);
    ~TLSTestServer();
    TLSTestServer(const TLSTestServer&) = delete;
    TLSTestServer& operator=(const TLSTestServer&) = delete;

    int Port() const { return port; }
    // The requests received so far, one per connection served.
    std::vector<std::string> Requests() const;

private:
    void Run();
    void Serve(int fd, size_t k);
    void SendInPieces(ssl_st* ssl, int fd, const Reply& reply);
    const Reply* ReplyFor(size_t k, const std::string& request) const;

    std::vector<Reply> replies;
    ssl_ctx_st* context = nullptr;
    int listener = -1;
    int port = 0;
    int wake[2] = {-1, -1};
    mutable std::mutex lock;
    std::vector<std::string> requests;
    std::thread thread;
};
