#pragma once

// A blocking loopback HTTP client for the relay's tests: sends whatever
// bytes a test gives (a request, half of one, garbage) and reads the answer,
// each wait bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace relaytest {

struct HttpAnswer {
    int status = 0;      // 0: no status line came
    std::string header;  // the header block, "\r\n\r\n" included
    std::string body;    // by Content-Length, else what came until the close
    bool closed = false; // the relay closed the connection (after the answer)

    // A header field's value ("" if none); the name as the relay writes it.
    std::string Field(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = header.find(key);
        if (at == std::string::npos) return std::string();
        const std::size_t start = at + key.size();
        return header.substr(start, header.find("\r\n", start) - start);
    }
};

class HttpConnection {
public:
    explicit HttpConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the relay");
    }
    ~HttpConnection() { ::close(fd); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // False when the relay has closed its side meanwhile.
    bool Send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // One answer: its header, then its body by Content-Length, or until the
    // close when it has none.
    HttpAnswer Read(int timeoutMs = 5000) {
        HttpAnswer answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t headerEnd;
        while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos)
            if (!Receive(end)) {
                answer.closed = true;
                return answer;
            }
        answer.header = pending.substr(0, headerEnd + 4);
        pending.erase(0, headerEnd + 4);
        if (answer.header.compare(0, 5, "HTTP/") == 0) answer.status = std::atoi(answer.header.c_str() + 9);
        const std::string length = answer.Field("Content-Length");
        if (!length.empty()) {
            const std::size_t size = std::stoul(length);
            while (pending.size() < size)
                if (!Receive(end)) break;
            answer.body = pending.substr(0, size);
            pending.erase(0, answer.body.size());
        } else {
            while (Receive(end)) {
            }
            answer.body = pending;
            pending.clear();
        }
        if (answer.Field("Connection") == "close") answer.closed = WaitForClose(end);
        return answer;
    }

    // Whether the relay closes the connection within the time (what comes
    // meanwhile is kept).
    bool WaitForClose(std::chrono::steady_clock::time_point end) {
        while (Receive(end)) {
        }
        return peerClosed;
    }
    bool WaitForClose(int timeoutMs) {
        return WaitForClose(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    }

    std::string pending;  // received, not yet taken

private:
    bool Receive(std::chrono::steady_clock::time_point end) {
        if (peerClosed) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            peerClosed = true;
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd = -1;
    bool peerClosed = false;
};

// A GET of path on a connection of its own.
inline HttpAnswer Get(int port, const std::string& path, const std::string& extraHeaders = "", int timeoutMs = 5000) {
    HttpConnection connection(port);
    connection.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
    return connection.Read(timeoutMs);
}

}  // namespace relaytest
