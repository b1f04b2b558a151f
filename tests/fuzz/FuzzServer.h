#pragma once

// The server side of the HTTP fuzz targets, played on the caller's thread so
// that each run is deterministic: a listener on 127.0.0.1 accepts every
// connection the library opens as soon as it is open, writes the whole input
// into it and shuts its sending side. The bytes and the end of stream are
// then waiting before the library's first poll, so no read waits. A redirect
// opens a new connection, which is served the same input. Every host name
// leads to this listener (getaddrinfo below replaces the C library's: the
// header goes into one source file of each fuzz program).

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzserver {

// Inputs beyond this are skipped: the socket buffers hold them whole, so
// writing one never blocks, and twice the header limit is room enough.
constexpr size_t kMaxInput = 64 * 1024;

inline int listener = -1;
inline uint16_t listenerPort = 0;
inline std::vector<int> served;

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::abort();
}

inline void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void Listen() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
    if (listen(listener, 16) != 0) Fail("listen");
    socklen_t length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    listenerPort = ntohs(address.sin_port);
}

// Accepts every connection waiting at the listener and sends it the response
// followed by the end of stream. The socket stays open until the run ends,
// so that the library, not the server, closes first and nothing it has yet
// to read is thrown away by a reset.
inline void Serve(const std::string& response) {
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            Fail("accept");
        }
        served.push_back(connection);
        const int room = 4 * kMaxInput;
        setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n = send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the library has closed already
            sent += static_cast<size_t>(n);
        }
        shutdown(connection, SHUT_WR);
    }
}

inline void CloseServed() {
    for (int connection : served) close(connection);
    served.clear();
}

inline std::string Url() { return "http://127.0.0.1:" + std::to_string(listenerPort) + "/x"; }

}  // namespace fuzzserver

// Every connection the library opens reaches the listener, whatever host and
// port the URL or a redirect's Location names: a run touches nothing but
// loopback, and never waits for a name server or an unreachable address.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
    struct Entry {
        addrinfo info;
        sockaddr_in address;
    };
    auto* entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (entry == nullptr) return EAI_MEMORY;
    entry->address.sin_family = AF_INET;
    entry->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    entry->address.sin_port = htons(fuzzserver::listenerPort);
    entry->info.ai_family = AF_INET;
    entry->info.ai_socktype = SOCK_STREAM;
    entry->info.ai_protocol = IPPROTO_TCP;
    entry->info.ai_addrlen = sizeof(sockaddr_in);
    entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
    *result = &entry->info;
    return 0;
}

extern "C" void freeaddrinfo(addrinfo* list) { std::free(list); }
