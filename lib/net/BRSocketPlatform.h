#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class BRWaitSignal;

// The operating system's socket interface, reduced to what BRSocketIPvx, its
// connect race (BRConnectRace) and its name lookup (BRNameLookup) need.
// This is the only place that talks to the system's sockets and resolver. The build picks
// one backend: BRSocketPlatformPosix.cpp (POSIX sockets) or
// BRSocketPlatformWinsock.cpp (Windows Sockets 2); the library-lifetime count
// in BRSocketPlatform.cpp is shared by both.
class BRSocketPlatform {
public:
    using Handle = intptr_t;
    static constexpr Handle kNone = -1;

    // One address offered by the resolver, ready to create and connect a socket.
    struct Endpoint {
        int family = 0;
        int type = 0;
        int protocol = 0;
        std::vector<unsigned char> address;  // the system's socket address, as is
    };

    // Socket-library lifetime: Acquire for every socket created, Release for
    // every socket destroyed. The library is started when the count leaves 0
    // and released when it returns to 0.
    static void Acquire();
    static void Release();
    static int32_t LiveSockets();
    static bool LibraryStarted();
    static int64_t LibraryStarts();  // how often it was started, ever

    // Resolves host and service to stream endpoints of any family, in the
    // resolver's order, asking the system's name service; this may block for
    // as long as the name service takes (BRNameLookup bounds it). Where the
    // system can end a lookup itself, it is told to give up after
    // `milliseconds`. On failure returns false and sets errorText to the
    // resolver's one-line message.
    static bool Resolve(const std::string& host, const std::string& service, int32_t milliseconds,
                        std::vector<Endpoint>& endpoints, std::string& errorText);
    // The same for a host that is an address literal ("127.0.0.1", "::1"),
    // without asking any name service, so it never blocks. Returns false when
    // the host is not a literal (or the service is not a port).
    static bool ResolveNumeric(const std::string& host, const std::string& service, std::vector<Endpoint>& endpoints);

    static Handle Open(const Endpoint& endpoint);  // kNone on failure

    // A connect in steps, so that several can run at once: StartConnect
    // begins it without waiting (the handle is non-blocking from then on),
    // WaitConnects waits for any of the pending ones to end, ConnectMade
    // tells how one ended, and MakeBlocking returns the winner to blocking
    // mode, which receives rely on.
    enum class ConnectStart { Connected, Pending, Failed };
    static ConnectStart StartConnect(Handle handle, const Endpoint& endpoint);
    // Waits up to `milliseconds` until at least one of the handles has
    // finished connecting, successfully or not; ended[i] tells which.
    // Returns at once when none is given, or when `signal` is raised.
    static void WaitConnects(const std::vector<Handle>& handles, int32_t milliseconds, std::vector<bool>& ended,
                             const BRWaitSignal* signal = nullptr);
    // Whether a connect that has ended made a connection. A reset means the
    // peer accepted and then dropped it: it was made, and the first receive
    // reports the rest.
    static bool ConnectMade(Handle handle);
    // How a connect that has ended ended: the system's error number (0 when
    // it made the connection). Reading it clears it: read it once.
    static int ConnectError(Handle handle);
    // ConnectMade for an error ConnectError gave.
    static bool ConnectMadeWith(int error);
    static bool MakeBlocking(Handle handle);

    // Keeps the module that holds this code loaded until the process ends,
    // so that a thread of ours still running when the program unloads the
    // library does not run into code that is gone. Later calls do nothing.
    static void KeepLoaded();
    // Sends small writes at once instead of holding them until the last is
    // acknowledged (turns Nagle's algorithm off).
    static void SendAtOnce(Handle handle);
    static void ShutdownBoth(Handle handle);
    static void Close(Handle handle);

    // Sends without waiting for room and without a broken-pipe signal: returns
    // the number of bytes the system took, or -1 (also when it had no room).
    static int64_t Send(Handle handle, const char* data, int32_t length);
    // Receives like recv with no flags: bytes received, 0 at end of stream,
    // -1 on failure.
    static int64_t Receive(Handle handle, char* buffer, int32_t capacity);
    // Receives without waiting for bytes: as Receive, and -1 with an error
    // that WouldBlock accepts when nothing is there yet.
    static int64_t ReceiveNow(Handle handle, char* buffer, int32_t capacity);
    // Waits up to `milliseconds` for the handle to become readable (data, end
    // of stream or a pending error). A handle of kNone is never ready and
    // returns at once. A raised `signal` ends the wait (not ready).
    static bool WaitReadable(Handle handle, int32_t milliseconds, const BRWaitSignal* signal = nullptr);
    // Waits up to `milliseconds` for room to send (or a pending error).
    static bool WaitWritable(Handle handle, int32_t milliseconds, const BRWaitSignal* signal = nullptr);

    // Wake handles, which BRWaitSignal watches: readable from SignalWake
    // until DrainWake. OpenWake gives kNone where the platform has no such
    // handle (waits then look at the signal's flag in slices).
    static Handle OpenWake();
    static void SignalWake(Handle wake) noexcept;  // async-signal-safe
    static void DrainWake(Handle wake) noexcept;
    static void CloseWake(Handle wake);
    // Waits up to `milliseconds` until one of the (wake) handles is readable.
    static void WaitAnyReadable(const std::vector<Handle>& handles, int32_t milliseconds);

    // An endpoint's address as people write it: "127.0.0.1:80", "[::1]:80".
    static std::string AddressText(const Endpoint& endpoint);
    // The system's words for an error number of a socket call.
    static std::string ErrorText(int error);

    // The error number of the last failed call on this thread.
    static int LastError();
    // Whether that error only says "not now": no bytes to receive, or no
    // room to send, yet.
    static bool WouldBlock(int error);

private:
    // The backend's socket-library start-up and release, called with the
    // lifetime lock held when the live-socket count leaves and returns to 0.
    static void StartLibrary();
    static void StopLibrary();

    // Copies a resolver's address list (the same field names on every
    // system) into endpoints, in its order. Some headers declare ai_next as a
    // pointer to a differently spelled struct; it is the same record.
    template <class AddressInfo>
    static void TakeEndpoints(const AddressInfo* list, std::vector<Endpoint>& endpoints) {
        endpoints.clear();
        for (const AddressInfo* entry = list; entry != nullptr;
             entry = reinterpret_cast<const AddressInfo*>(entry->ai_next)) {
            Endpoint endpoint;
            endpoint.family = entry->ai_family;
            endpoint.type = entry->ai_socktype;
            endpoint.protocol = entry->ai_protocol;
            const auto* bytes = reinterpret_cast<const unsigned char*>(entry->ai_addr);
            endpoint.address.assign(bytes, bytes + entry->ai_addrlen);
            endpoints.push_back(std::move(endpoint));
        }
    }
};
