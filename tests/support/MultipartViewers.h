#pragma once

// Many viewers of multipart/x-mixed-replace streams in one thread: one epoll
// loop over non-blocking loopback sockets, each viewer cutting what it reads
// into parts by their Content-Length. A viewer may have a small receive
// buffer and pause after each part (a slow viewer). Every part's delay is
// measured when its header carries X-Sent-Monotonic-Us (the camera server's
// send time, CLOCK_MONOTONIC, which every process shares). Used by the
// relay's tests and by its benchmark's load generator. Linux only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class MultipartViewers {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        // The socket's receive buffer, as the kernel counts it (getsockopt's
        // SO_RCVBUF: Linux doubles what setsockopt asks, for its own
        // bookkeeping); 0: the system's, which grows as needed.
        int receiveBuffer = 0;
        Clock::duration pause{};        // reads nothing for this long after each part
        std::string extraHeaders;       // request lines, each ending in "\r\n"
    };

    struct Part {
        const std::string& bytes;  // empty with ExpectPictures
        std::int64_t delayUs;      // send stamp to the part's last byte; -1 without a stamp
        std::size_t viewer;
        std::int64_t stampUs;      // the send stamp; -1 without one
        bool expected;             // with ExpectPictures: it is one of them, byte for byte
    };

    struct Viewer {
        Settings settings;
        int fd = -1;
        // Results.
        int status = 0;               // the response's status code, once its header came
        std::string header;           // the response's header block
        std::size_t parts = 0;
        std::uint64_t bytes = 0;      // every byte read
        bool ended = false;           // the close delimiter came
        bool closed = false;          // the connection ended (by either side)
        std::string failure;          // what broke the parse, if anything

        // Parser state.
        std::string pending;
        std::size_t used = 0;         // bytes of pending already parsed
        bool inBody = false;
        std::size_t bodyLength = 0;
        std::size_t bodyTaken = 0;
        std::string boundary;
        std::string part;
        std::vector<const std::string*> candidates;  // with ExpectPictures: those the part may still be
        std::int64_t stamp = -1;
        Clock::time_point pausedUntil{};
    };

    MultipartViewers(int port, std::string path) : port(port), path(std::move(path)) {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) throw std::runtime_error("epoll_create1 failed");
    }
    ~MultipartViewers() {
        for (Viewer& v : viewers)
            if (v.fd >= 0) ::close(v.fd);
        ::close(epoll);
    }
    MultipartViewers(const MultipartViewers&) = delete;
    MultipartViewers& operator=(const MultipartViewers&) = delete;

    static std::int64_t MonotonicMicroseconds() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    // The pictures every part must be one of. Each part's bytes are then
    // compared where they are read, against the pictures of its length,
    // rather than kept: a load of many viewers costs one pass over each
    // byte. `pictures` must outlive the viewers.
    void ExpectPictures(const std::vector<std::string>& pictures) { expected = &pictures; }

    // Connects a viewer and sends its request; its index.
    std::size_t Add() { return Add(Settings()); }
    std::size_t Add(const Settings& settings) {
        Viewer v;
        v.settings = settings;
        v.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v.fd < 0) throw std::runtime_error("socket failed");
        if (settings.receiveBuffer > 0) {
            const int asked = settings.receiveBuffer / 2;
            ::setsockopt(v.fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(v.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const std::string why = std::strerror(errno);
            ::close(v.fd);
            throw std::runtime_error("connect failed: " + why);
        }
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + settings.extraHeaders + "\r\n";
        if (::send(v.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
        ::fcntl(v.fd, F_SETFL, ::fcntl(v.fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = viewers.size();
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, v.fd, &event);
        viewers.push_back(std::move(v));
        return viewers.size() - 1;
    }

    // Closes a viewer's connection (a viewer that leaves).
    void Close(std::size_t index) {
        Viewer& v = viewers.at(index);
        if (v.fd < 0) return;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, v.fd, nullptr);
        ::close(v.fd);
        v.fd = -1;
        v.closed = true;
    }

    // Reads for `duration`, or until `done` says so (checked after every
    // batch of events), calling onPart for every whole part.
    void Run(Clock::duration duration, const std::function<void(const Part&)>& onPart = {},
             const std::function<bool()>& done = {}) {
        const auto end = Clock::now() + duration;
        std::vector<epoll_event> events(256);
        std::vector<char> chunk(256 * 1024);
        while (Clock::now() < end && !(done && done())) {
            // Paused viewers whose pause is over read again.
            auto wake = end;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < viewers.size(); ++i) {
                Viewer& v = viewers[i];
                if (v.fd < 0 || v.pausedUntil == Clock::time_point{}) continue;
                if (v.pausedUntil <= now) {
                    v.pausedUntil = Clock::time_point{};
                    Watch(i, true);
                    Parse(i, onPart);  // what it read before its pause
                } else {
                    wake = std::min(wake, v.pausedUntil);
                }
            }
            const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
            const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(std::clamp<long long>(waitMs + 1, 0, 50)));
            for (int e = 0; e < n; ++e) {
                const std::size_t index = static_cast<std::size_t>(events[static_cast<std::size_t>(e)].data.u64);
                Viewer& v = viewers[index];
                if (v.fd < 0) continue;
                const ssize_t got = ::recv(v.fd, chunk.data(), chunk.size(), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    Close(index);
                    continue;
                }
                if (got < 0) continue;
                v.bytes += static_cast<std::uint64_t>(got);
                // Picture bytes go straight into the part (or its comparison).
                std::size_t direct = 0;
                if (v.inBody && v.used == v.pending.size()) {
                    v.pending.clear();
                    v.used = 0;
                    direct = std::min(v.bodyLength - v.bodyTaken, static_cast<std::size_t>(got));
                    TakeBody(v, chunk.data(), direct);
                }
                v.pending.append(chunk.data() + direct, static_cast<std::size_t>(got) - direct);
                Parse(index, onPart);
            }
        }
    }

    std::size_t Size() const { return viewers.size(); }
    Viewer& operator[](std::size_t index) { return viewers.at(index); }

private:
    void Watch(std::size_t index, bool reading) {
        epoll_event event{};
        event.events = reading ? EPOLLIN | EPOLLRDHUP : 0;
        event.data.u64 = index;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, viewers[index].fd, &event);
    }

    static std::string Field(const std::string& block, const std::string& name) {
        std::string lower = block;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\n" + name + ":";
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find(key);
        if (at == std::string::npos) return std::string();
        const std::size_t start = block.find_first_not_of(" \t", at + key.size());
        const std::size_t end = block.find("\r\n", start);
        return block.substr(start, end - start);
    }

    void Parse(std::size_t index, const std::function<void(const Part&)>& onPart) {
        Viewer& v = viewers[index];
        for (;;) {
            if (v.status == 0) {
                const std::size_t end = v.pending.find("\r\n\r\n");
                if (end == std::string::npos) return;
                v.header = v.pending.substr(0, end + 4);
                v.used = end + 4;
                v.status = v.header.size() > 12 ? std::atoi(v.header.c_str() + 9) : -1;
                const std::string type = Field(v.header, "Content-Type");
                const std::size_t b = type.find("boundary=");
                if (v.status != 200 || b == std::string::npos) {
                    v.failure = "not a multipart answer: " + v.header.substr(0, v.header.find("\r\n"));
                    return;
                }
                v.boundary = type.substr(b + 9);
                if (!v.boundary.empty() && v.boundary.front() == '"')
                    v.boundary = v.boundary.substr(1, v.boundary.size() - 2);
                if (v.boundary.compare(0, 2, "--") != 0) v.boundary = "--" + v.boundary;
                continue;
            }
            if (!v.failure.empty() || v.ended) return;
            if (!v.inBody) {
                // The part header: the delimiter line, the fields, an empty line.
                while (v.pending.size() >= v.used + 2 && v.pending.compare(v.used, 2, "\r\n") == 0) v.used += 2;
                const std::size_t end = v.pending.find("\r\n\r\n", v.used);
                if (v.pending.compare(v.used, v.boundary.size() + 2, v.boundary + "--") == 0) {
                    v.ended = true;
                    return;
                }
                if (end == std::string::npos) {
                    Compact(v);
                    return;
                }
                const std::string block = v.pending.substr(v.used, end + 2 - v.used);
                if (block.compare(0, v.boundary.size(), v.boundary) != 0) {
                    v.failure = "a part does not start with the delimiter";
                    return;
                }
                const std::string length = Field(block, "Content-Length");
                if (length.empty()) {
                    v.failure = "a part without Content-Length";
                    return;
                }
                v.bodyLength = std::stoul(length);
                const std::string stamp = Field(block, "X-Sent-Monotonic-Us");
                v.stamp = stamp.empty() ? -1 : std::stoll(stamp);
                v.used = end + 4;
                v.inBody = true;
                v.bodyTaken = 0;
                v.part.clear();
                v.candidates.clear();
                if (expected != nullptr) {
                    for (const std::string& picture : *expected)
                        if (picture.size() == v.bodyLength) v.candidates.push_back(&picture);
                } else {
                    v.part.reserve(v.bodyLength);
                }
            }
            const std::size_t take = std::min(v.bodyLength - v.bodyTaken, v.pending.size() - v.used);
            TakeBody(v, v.pending.data() + v.used, take);
            v.used += take;
            if (v.bodyTaken < v.bodyLength) {
                Compact(v);
                return;
            }
            v.inBody = false;
            ++v.parts;
            const std::int64_t delay = v.stamp < 0 ? -1 : MonotonicMicroseconds() - v.stamp;
            if (onPart) onPart(Part{v.part, delay, index, v.stamp, !v.candidates.empty()});
            if (v.settings.pause > Clock::duration{}) {
                v.pausedUntil = Clock::now() + v.settings.pause;
                Watch(index, false);
                Compact(v);
                return;
            }
        }
    }

    void TakeBody(Viewer& v, const char* data, std::size_t size) {
        if (expected == nullptr) {
            v.part.append(data, size);
        } else {
            auto differs = [&](const std::string* picture) {
                return std::memcmp(picture->data() + v.bodyTaken, data, size) != 0;
            };
            v.candidates.erase(std::remove_if(v.candidates.begin(), v.candidates.end(), differs), v.candidates.end());
        }
        v.bodyTaken += size;
    }

    static void Compact(Viewer& v) {
        v.pending.erase(0, v.used);
        v.used = 0;
    }

    int port;
    std::string path;
    int epoll = -1;
    std::vector<Viewer> viewers;
    const std::vector<std::string>* expected = nullptr;
};

}  // namespace testsupport
