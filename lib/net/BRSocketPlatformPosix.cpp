#include "net/BRSocketPlatform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <arpa/inet.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include "net/BRWaitSignal.h"

namespace {

int Descriptor(BRSocketPlatform::Handle handle) { return static_cast<int>(handle); }

// poll() on the handle and, when a signal is given, on its wake handle too.
// Returns the handle's events, 0 when the time ran out or the signal was
// raised. The signal's flag decides: a wake without it (left behind by a
// race between raising and clearing) is drained and the wait goes on.
short PollWithSignal(int fd, short events, int32_t milliseconds, const BRWaitSignal* signal) {
    pollfd entries[2]{};
    entries[0].fd = fd;
    entries[0].events = events;
    nfds_t count = 1;
    if (signal != nullptr && signal->WakeHandle() != BRSocketPlatform::kNone) {
        entries[1].fd = Descriptor(signal->WakeHandle());
        entries[1].events = POLLIN;
        count = 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(milliseconds, 0));
    for (;;) {
        if (signal != nullptr && signal->Raised()) return 0;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        const int rc = poll(entries, count, static_cast<int>(std::max<int64_t>(left, 0)));
        if (rc <= 0) return 0;
        if (signal != nullptr && signal->Raised()) return 0;
        if (entries[0].revents != 0 || count == 1) return entries[0].revents;
        BRSocketPlatform::DrainWake(signal->WakeHandle());
    }
}

}  // namespace

// POSIX sockets need no start-up.
void BRSocketPlatform::StartLibrary() {}

void BRSocketPlatform::StopLibrary() {}

namespace {

// Looks host and service up as stream endpoints of any family; 0 or the
// resolver's error code.
int LookUp(const std::string& host, const std::string& service, int flags, addrinfo*& list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    hints.ai_flags = flags;
    list = nullptr;
    return getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
}

}  // namespace

// The system's resolver offers no time limit of its own here: the caller's
// limit is kept by BRNameLookup.
bool BRSocketPlatform::Resolve(const std::string& host, const std::string& service, int32_t,
                               std::vector<Endpoint>& endpoints, std::string& errorText) {
    addrinfo* list = nullptr;
    const int rc = LookUp(host, service, 0, list);
    if (rc != 0) {
        // strerror's text may be overwritten by another thread; the category's is
        // a string of its own.
        errorText = rc == EAI_SYSTEM ? std::generic_category().message(errno) : gai_strerror(rc);
        return false;
    }
    TakeEndpoints(list, endpoints);
    freeaddrinfo(list);
    return true;
}

bool BRSocketPlatform::ResolveNumeric(const std::string& host, const std::string& service,
                                      std::vector<Endpoint>& endpoints) {
    addrinfo* list = nullptr;
    if (LookUp(host, service, AI_NUMERICHOST, list) != 0) return false;
    TakeEndpoints(list, endpoints);
    freeaddrinfo(list);
    return !endpoints.empty();
}

BRSocketPlatform::Handle BRSocketPlatform::Open(const Endpoint& endpoint) {
    const int fd = socket(endpoint.family, endpoint.type | SOCK_CLOEXEC, endpoint.protocol);
    return fd < 0 ? kNone : fd;
}

BRSocketPlatform::ConnectStart BRSocketPlatform::StartConnect(Handle handle, const Endpoint& endpoint) {
    const int fd = Descriptor(handle);
    const int modes = fcntl(fd, F_GETFL);
    if (modes < 0 || fcntl(fd, F_SETFL, modes | O_NONBLOCK) != 0) return ConnectStart::Failed;
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.address.data());
    if (connect(fd, address, static_cast<socklen_t>(endpoint.address.size())) == 0) return ConnectStart::Connected;
    // Interrupted, a non-blocking connect goes on in the background like one
    // in progress. Anything else (refused, unreachable) has failed already.
    return errno == EINPROGRESS || errno == EINTR ? ConnectStart::Pending : ConnectStart::Failed;
}

void BRSocketPlatform::WaitConnects(const std::vector<Handle>& handles, int32_t milliseconds,
                                    std::vector<bool>& ended, const BRWaitSignal* signal) {
    ended.assign(handles.size(), false);
    if (handles.empty() || (signal != nullptr && signal->Raised())) return;
    // A connect has ended when its socket is writable (made) or reports an
    // error or hang-up (failed). An interrupted wait ends nothing; the
    // caller waits again for what is left of its time.
    std::vector<pollfd> entries(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        entries[i].fd = Descriptor(handles[i]);
        entries[i].events = POLLOUT;
    }
    if (signal != nullptr && signal->WakeHandle() != kNone) {
        pollfd wake{};
        wake.fd = Descriptor(signal->WakeHandle());
        wake.events = POLLIN;
        entries.push_back(wake);
    }
    if (poll(entries.data(), entries.size(), milliseconds < 0 ? 0 : milliseconds) <= 0) return;
    if (signal != nullptr && signal->Raised()) return;
    // A wake without its flag ends this wait early; the caller waits again.
    if (entries.size() > handles.size() && entries.back().revents != 0) BRSocketPlatform::DrainWake(signal->WakeHandle());
    for (size_t i = 0; i < handles.size(); ++i) ended[i] = entries[i].revents != 0;
}

int BRSocketPlatform::ConnectError(Handle handle) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(Descriptor(handle), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

bool BRSocketPlatform::ConnectMade(Handle handle) { return ConnectMadeWith(ConnectError(handle)); }

bool BRSocketPlatform::ConnectMadeWith(int error) { return error == 0 || error == ECONNRESET || error == EPIPE; }

bool BRSocketPlatform::MakeBlocking(Handle handle) {
    const int fd = Descriptor(handle);
    const int modes = fcntl(fd, F_GETFL);
    return modes >= 0 && fcntl(fd, F_SETFL, modes & ~O_NONBLOCK) == 0;
}

void BRSocketPlatform::KeepLoaded() {
    // Opening the library once more with RTLD_NODELETE keeps it mapped after
    // the program's own dlclose; it is never closed. In a program that links
    // this code statically there is nothing to keep, and the call finds no
    // library.
    static std::once_flag once;
    std::call_once(once, [] {
        static const char marker = 0;
        Dl_info info{};
        if (dladdr(&marker, &info) != 0 && info.dli_fname != nullptr) {
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}

void BRSocketPlatform::SendAtOnce(Handle handle) {
    const int on = 1;
    setsockopt(Descriptor(handle), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void BRSocketPlatform::ShutdownBoth(Handle handle) { shutdown(Descriptor(handle), SHUT_RDWR); }

void BRSocketPlatform::Close(Handle handle) { close(Descriptor(handle)); }

int64_t BRSocketPlatform::Send(Handle handle, const char* data, int32_t length) {
    if (length < 0) length = 0;
    // MSG_NOSIGNAL: a peer that has gone must yield an error, not kill the
    // process with SIGPIPE. MSG_DONTWAIT: a peer that stops reading must not
    // freeze the caller; what the system does not take stays with the owner.
    return send(Descriptor(handle), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int64_t BRSocketPlatform::Receive(Handle handle, char* buffer, int32_t capacity) {
    if (capacity < 0) capacity = 0;
    return recv(Descriptor(handle), buffer, static_cast<size_t>(capacity), 0);
}

int64_t BRSocketPlatform::ReceiveNow(Handle handle, char* buffer, int32_t capacity) {
    if (capacity < 0) capacity = 0;
    return recv(Descriptor(handle), buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
}

bool BRSocketPlatform::WaitReadable(Handle handle, int32_t milliseconds, const BRWaitSignal* signal) {
    if (handle == kNone) return false;
    // poll, unlike select, works for descriptors of any number. Urgent data
    // alone does not count: a receive would then block with nothing to read.
    // End of stream and errors are reported as readable (POLLIN, POLLHUP,
    // POLLERR), so a closed peer is noticed at once.
    const short events = PollWithSignal(Descriptor(handle), POLLIN, milliseconds, signal);
    return (events & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool BRSocketPlatform::WaitWritable(Handle handle, int32_t milliseconds, const BRWaitSignal* signal) {
    if (handle == kNone) return false;
    const short events = PollWithSignal(Descriptor(handle), POLLOUT, milliseconds, signal);
    return (events & (POLLOUT | POLLHUP | POLLERR)) != 0;
}

// An eventfd where Linux has it (one descriptor), otherwise a pipe would do;
// both are written by SignalWake and drained by DrainWake.
BRSocketPlatform::Handle BRSocketPlatform::OpenWake() {
#if defined(__linux__)
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? kNone : fd;
#else
    return kNone;
#endif
}

void BRSocketPlatform::SignalWake(Handle wake) noexcept {
    if (wake == kNone) return;
    const uint64_t one = 1;
    // Only write(): this runs in signal handlers. A full counter still wakes.
    const ssize_t written = write(Descriptor(wake), &one, sizeof one);
    (void)written;
}

void BRSocketPlatform::DrainWake(Handle wake) noexcept {
    if (wake == kNone) return;
    uint64_t count = 0;
    const ssize_t taken = read(Descriptor(wake), &count, sizeof count);
    (void)taken;
}

void BRSocketPlatform::CloseWake(Handle wake) {
    if (wake != kNone) close(Descriptor(wake));
}

void BRSocketPlatform::WaitAnyReadable(const std::vector<Handle>& handles, int32_t milliseconds) {
    std::vector<pollfd> entries(handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        entries[i].fd = Descriptor(handles[i]);
        entries[i].events = POLLIN;
    }
    poll(entries.data(), entries.size(), milliseconds < 0 ? 0 : milliseconds);
}

std::string BRSocketPlatform::AddressText(const Endpoint& endpoint) {
    char text[INET6_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.address.data());
    if (endpoint.family == AF_INET && endpoint.address.size() >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (endpoint.family == AF_INET6 && endpoint.address.size() >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "an address";
}

std::string BRSocketPlatform::ErrorText(int error) { return std::generic_category().message(error); }

int BRSocketPlatform::LastError() { return errno; }

bool BRSocketPlatform::WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
