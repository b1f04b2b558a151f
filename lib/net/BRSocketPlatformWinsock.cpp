#include "net/BRSocketPlatform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "net/BRWaitSignal.h"

namespace {

SOCKET Socket(BRSocketPlatform::Handle handle) { return static_cast<SOCKET>(handle); }

// The system's one-line text for a resolver error code, as UTF-8 without the
// line end that the system appends. Falls back to the number when the system
// has no text for it.
std::string MessageText(int code) {
    wchar_t* wide = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (length > 0 && wide != nullptr) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            text.resize(static_cast<size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
        }
    }
    if (wide != nullptr) LocalFree(wide);
    // Some texts span lines; the diagnostic is one line.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// A function of ws2_32.dll that only some versions of the system have, or
// null.
template <class Function>
Function SocketFunction(const char* name) {
    const HMODULE sockets = GetModuleHandleW(L"ws2_32.dll");
    const FARPROC found = sockets != nullptr ? GetProcAddress(sockets, name) : nullptr;
    // Through the generic function type, which any function pointer may be
    // cast to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// UTF-8 text as the system's wide characters.
std::wstring Wide(const std::string& text) {
    std::wstring wide;
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length > 0) {
        wide.resize(static_cast<size_t>(length));
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
    return wide;
}

// Switches a socket between blocking and non-blocking mode.
bool SetNonBlocking(SOCKET socket, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(socket, FIONBIO, &mode) == 0;
}

}  // namespace

void BRSocketPlatform::StartLibrary() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows as failing socket calls later
}

void BRSocketPlatform::StopLibrary() { WSACleanup(); }

// Runs on a lookup thread of BRNameLookup, which may give up waiting for it
// and leave it running: it keeps the socket library started for itself, so
// that the last socket closing meanwhile does not pull it away.
//
// Windows 8 and later end a lookup themselves after the time limit given to
// GetAddrInfoExW, for one that runs asynchronously; GetAddrInfoExCancel and
// GetAddrInfoExOverlappedResult came with them, and their presence marks
// such a system. Older systems get plain getaddrinfo. Wine has the functions
// but ignores the limit and cannot cancel: a lookup there takes as long as
// the host's own resolver, as getaddrinfo would.
bool BRSocketPlatform::Resolve(const std::string& host, const std::string& service, int32_t milliseconds,
                               std::vector<Endpoint>& endpoints, std::string& errorText) {
    WSADATA data;
    const bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    const auto cancel = SocketFunction<int(WSAAPI*)(LPHANDLE)>("GetAddrInfoExCancel");
    const auto result = SocketFunction<int(WSAAPI*)(LPOVERLAPPED)>("GetAddrInfoExOverlappedResult");
    OVERLAPPED overlapped{};
    if (cancel != nullptr && result != nullptr) overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    int rc = 0;
    if (overlapped.hEvent != nullptr) {
        const std::wstring wideHost = Wide(host);
        const std::wstring wideService = Wide(service);
        ADDRINFOEXW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ADDRINFOEXW* list = nullptr;
        HANDLE lookup = nullptr;
        timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
        rc = GetAddrInfoExW(wideHost.c_str(), wideService.c_str(), NS_DNS, nullptr, &hints, &list, &limit,
                            &overlapped, nullptr, &lookup);
        if (rc == WSA_IO_PENDING) {
            // The system ends it at the limit. Where it does not, it is asked
            // to stop a second later; either way the result and the
            // OVERLAPPED are the system's until the event is set.
            if (WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(milliseconds) + 1000) == WAIT_TIMEOUT) {
                cancel(&lookup);
            }
            WaitForSingleObject(overlapped.hEvent, INFINITE);
            rc = result(&overlapped);
        }
        CloseHandle(overlapped.hEvent);
        if (rc == 0) TakeEndpoints(list, endpoints);
        if (list != nullptr) FreeAddrInfoExW(list);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
        if (rc == 0) {
            TakeEndpoints(list, endpoints);
            freeaddrinfo(list);
        }
    }
    if (rc != 0) errorText = MessageText(rc);
    if (started) WSACleanup();
    return rc == 0;
}

bool BRSocketPlatform::ResolveNumeric(const std::string& host, const std::string& service,
                                      std::vector<Endpoint>& endpoints) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
    TakeEndpoints(list, endpoints);
    freeaddrinfo(list);
    return !endpoints.empty();
}

BRSocketPlatform::Handle BRSocketPlatform::Open(const Endpoint& endpoint) {
    const SOCKET socket = ::socket(endpoint.family, endpoint.type, endpoint.protocol);
    if (socket == INVALID_SOCKET) return kNone;
    // Like close-on-exec: child processes must not keep the connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Handle>(socket);
}

BRSocketPlatform::ConnectStart BRSocketPlatform::StartConnect(Handle handle, const Endpoint& endpoint) {
    const SOCKET socket = Socket(handle);
    if (!SetNonBlocking(socket, true)) return ConnectStart::Failed;
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.address.data());
    if (connect(socket, address, static_cast<int>(endpoint.address.size())) == 0) return ConnectStart::Connected;
    return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::Pending : ConnectStart::Failed;
}

namespace {

// select() cannot watch a signal's flag: a wait given a signal runs in
// slices of a few milliseconds and looks at the flag between them. `step`
// waits at most the milliseconds it is given and says whether it is done.
template <class Step>
bool SlicedWait(int32_t milliseconds, const BRWaitSignal* signal, Step step) {
    if (signal == nullptr) return step(milliseconds);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(milliseconds, 0));
    for (;;) {
        if (signal->Raised()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        const int32_t slice = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(left, 0),
                                                                     BRWaitSignal::kSliceMilliseconds));
        if (step(slice)) return !signal->Raised();
        if (left <= 0) return false;
    }
}

}  // namespace

void BRSocketPlatform::WaitConnects(const std::vector<Handle>& handles, int32_t milliseconds,
                                    std::vector<bool>& ended, const BRWaitSignal* signal) {
    ended.assign(handles.size(), false);
    if (handles.empty()) return;
    if (signal != nullptr) {
        SlicedWait(milliseconds, signal, [&](int32_t slice) {
            WaitConnects(handles, slice, ended, nullptr);
            return std::find(ended.begin(), ended.end(), true) != ended.end();
        });
        return;
    }
    // A made connection shows in the writable set, a failed one in the
    // exceptional set. A descriptor set holds FD_SETSIZE handles; the
    // caller keeps fewer pending.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (Handle handle : handles) {
        FD_SET(Socket(handle), &writable);
        FD_SET(Socket(handle), &failed);
    }
    if (milliseconds < 0) milliseconds = 0;
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &wait) <= 0) return;
    for (size_t i = 0; i < handles.size(); ++i) {
        ended[i] = FD_ISSET(Socket(handles[i]), &writable) || FD_ISSET(Socket(handles[i]), &failed);
    }
}

int BRSocketPlatform::ConnectError(Handle handle) {
    int error = 0;
    int size = sizeof error;
    if (getsockopt(Socket(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return WSAGetLastError();
    return error;
}

bool BRSocketPlatform::ConnectMade(Handle handle) { return ConnectMadeWith(ConnectError(handle)); }

bool BRSocketPlatform::ConnectMadeWith(int error) { return error == 0 || error == WSAECONNRESET; }

bool BRSocketPlatform::MakeBlocking(Handle handle) { return SetNonBlocking(Socket(handle), false); }

void BRSocketPlatform::KeepLoaded() {
    // Pinned, the module stays loaded until the process ends, whatever
    // FreeLibrary calls follow.
    static const char marker = 0;
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&marker), &module);
}

void BRSocketPlatform::SendAtOnce(Handle handle) {
    const BOOL on = TRUE;
    setsockopt(Socket(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void BRSocketPlatform::ShutdownBoth(Handle handle) { shutdown(Socket(handle), SD_BOTH); }

void BRSocketPlatform::Close(Handle handle) { closesocket(Socket(handle)); }

int64_t BRSocketPlatform::Send(Handle handle, const char* data, int32_t length) {
    if (length < 0) length = 0;
    // Winsock has no per-call "don't wait" flag: the socket is non-blocking
    // for this one send, so a peer that stops reading cannot freeze the
    // caller; what the system does not take stays with the owner. Receives
    // keep the blocking mode.
    const SOCKET socket = Socket(handle);
    if (!SetNonBlocking(socket, true)) return -1;
    const int sent = send(socket, data, length, 0);
    const int error = WSAGetLastError();
    SetNonBlocking(socket, false);
    WSASetLastError(error);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int64_t BRSocketPlatform::Receive(Handle handle, char* buffer, int32_t capacity) {
    if (capacity < 0) capacity = 0;
    const int received = recv(Socket(handle), buffer, capacity, 0);
    return received == SOCKET_ERROR ? -1 : received;
}

int64_t BRSocketPlatform::ReceiveNow(Handle handle, char* buffer, int32_t capacity) {
    if (capacity < 0) capacity = 0;
    // Non-blocking for this one receive, as Send is for its send.
    const SOCKET socket = Socket(handle);
    if (!SetNonBlocking(socket, true)) return -1;
    const int received = recv(socket, buffer, capacity, 0);
    const int error = WSAGetLastError();
    SetNonBlocking(socket, false);
    WSASetLastError(error);
    return received == SOCKET_ERROR ? -1 : received;
}

bool BRSocketPlatform::WaitReadable(Handle handle, int32_t milliseconds, const BRWaitSignal* signal) {
    if (handle == kNone) return false;
    if (signal != nullptr)
        return SlicedWait(milliseconds, signal, [&](int32_t slice) { return WaitReadable(handle, slice, nullptr); });
    // A descriptor set here is a list of handles, so any handle fits. Only
    // readability counts: the exceptional set would report urgent data, and
    // a receive would then block with nothing to read. End of stream and a
    // reset connection are reported as readable.
    if (milliseconds < 0) milliseconds = 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Socket(handle), &readable);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int rc = select(0, &readable, nullptr, nullptr, &wait);
    return rc > 0 && FD_ISSET(Socket(handle), &readable);
}

bool BRSocketPlatform::WaitWritable(Handle handle, int32_t milliseconds, const BRWaitSignal* signal) {
    if (handle == kNone) return false;
    if (signal != nullptr)
        return SlicedWait(milliseconds, signal, [&](int32_t slice) { return WaitWritable(handle, slice, nullptr); });
    if (milliseconds < 0) milliseconds = 0;
    // A failed connection shows in the exceptional set.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(Socket(handle), &writable);
    FD_SET(Socket(handle), &failed);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int rc = select(0, nullptr, &writable, &failed, &wait);
    return rc > 0;
}

// Windows has no wake handle a select() could watch beside its sockets
// (BRWaitSignal then waits in slices).
BRSocketPlatform::Handle BRSocketPlatform::OpenWake() { return kNone; }
void BRSocketPlatform::SignalWake(Handle) noexcept {}
void BRSocketPlatform::DrainWake(Handle) noexcept {}
void BRSocketPlatform::CloseWake(Handle) {}
void BRSocketPlatform::WaitAnyReadable(const std::vector<Handle>&, int32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int32_t>(milliseconds, 0)));
}

std::string BRSocketPlatform::AddressText(const Endpoint& endpoint) {
    wchar_t text[64] = {};
    DWORD length = 64;
    // The port comes with it: "127.0.0.1:80", "[::1]:80".
    if (WSAAddressToStringW(reinterpret_cast<sockaddr*>(const_cast<unsigned char*>(endpoint.address.data())),
                            static_cast<DWORD>(endpoint.address.size()), nullptr, text, &length) != 0)
        return "an address";
    std::string narrow;
    for (const wchar_t* c = text; *c != 0; ++c) narrow += static_cast<char>(*c < 128 ? *c : '?');
    return narrow;
}

std::string BRSocketPlatform::ErrorText(int error) {
    switch (error) {
        case WSAECONNREFUSED: return "Connection refused";
        case WSAENETUNREACH: return "Network is unreachable";
        case WSAEHOSTUNREACH: return "No route to host";
        case WSAETIMEDOUT: return "Connection timed out";
        case WSAECONNRESET: return "Connection reset by peer";
        case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
        default: return "socket error " + std::to_string(error);
    }
}

int BRSocketPlatform::LastError() { return WSAGetLastError(); }

bool BRSocketPlatform::WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
