/*
 * A client TCP socket built on BRSocketPlatform. Connect first resolves the host with BRNameLookup
 * and then races the endpoints with BRConnectRace, which leaves a blocking handle in `connection`.
 * The send, receive and wait calls then work on that handle and pass the optional signal to every
 * wait. Each constructor's Acquire is paired with the destructor's Release, which keeps the socket
 * library started while any socket lives.
 */
#include "net/BRSocketIPvx.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "diag/BRConsole.h"
#include "net/BRConnectLimit.h"
#include "net/BRConnectRace.h"
#include "net/BRNameLookup.h"
#include "net/BRSocketPlatform.h"
#include "net/BRWaitSignal.h"

// hostName and serviceName start zeroed, so they read as empty strings until something fills them.
BRSocketIPvx::BRSocketIPvx() : connection(BRSocketPlatform::kNone), hostName{}, serviceName{} {
    BRSocketPlatform::Acquire();
}

BRSocketIPvx::~BRSocketIPvx() {
    if (connection != BRSocketPlatform::kNone) {
        // Shuts down both directions before closing, so the peer is told the connection has ended.
        BRSocketPlatform::ShutdownBoth(connection);
        BRSocketPlatform::Close(connection);
    }
    BRSocketPlatform::Release();
}

int32_t BRSocketIPvx::Connect(std::string host, int32_t port) {
    // The lookup and the race for a connection each get the connect limit,
    // so a dead name server or a host that drops connection attempts costs
    // at most that long, and an address that does not answer costs the next
    // one a quarter of a second, not the whole limit.
    const int32_t limit = BRConnectLimit::Milliseconds();
    // Not shared, so the lookup and the race each get the whole connect limit.
    return Connect(host, port, limit, limit, false);
}

int32_t BRSocketIPvx::Connect(std::string host, int32_t port, int32_t milliseconds) {
    // Shared, so the race only gets what the lookup left of `milliseconds`.
    return Connect(host, port, milliseconds, milliseconds, true);
}

int32_t BRSocketIPvx::Connect(const std::string& host, int32_t port, int32_t lookupMilliseconds,
                              int32_t raceMilliseconds, bool shared) {
    // A second Connect replaces the first connection instead of leaking it.
    if (connection != BRSocketPlatform::kNone) {
        BRSocketPlatform::ShutdownBoth(connection);
        BRSocketPlatform::Close(connection);
        connection = BRSocketPlatform::kNone;
    }
    // Clears the state of any earlier Connect, so Failure and LookupFailed describe this attempt
    // only.
    failure.clear();
    lookupFailed = false;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::vector<BRSocketPlatform::Endpoint> endpoints;
    std::string errorText;
    // The port is passed to the resolver as decimal service text, such as "443".
    if (!BRNameLookup::Resolve(host, std::to_string(port), lookupMilliseconds, endpoints, errorText, signal)) {
        BRConsole::Err("getaddrinfo: " + errorText);
        failure = "cannot look up " + host + ": " + errorText;
        lookupFailed = true;
        return STATUS_CONNECT_FAILED;
    }
    // With one limit for both, the race has what the lookup left of it.
    if (shared) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Example: a 5000 ms limit with 1200 ms spent on the lookup leaves 3800 ms for the race. A
        // lookup that used up the whole limit still leaves 1 ms, so the race can try a connection
        // that is made at once.
        raceMilliseconds = static_cast<int32_t>(std::max<int64_t>(1, raceMilliseconds - spent));
    }
    // On failure the race writes its reason into `failure`.
    connection = BRConnectRace::Run(endpoints, raceMilliseconds, signal, &failure);
    if (connection != BRSocketPlatform::kNone) return STATUS_OK;
    BRConsole::Err("Could not connect");
    return STATUS_CONNECT_FAILED;
}

bool BRSocketIPvx::Interrupted() const { return signal != nullptr && signal->Raised(); }

bool BRSocketIPvx::IsReadable() { return BRSocketPlatform::WaitReadable(connection, 1, signal); }

bool BRSocketIPvx::WaitReadable(int32_t milliseconds) {
    return BRSocketPlatform::WaitReadable(connection, milliseconds, signal);
}

void BRSocketIPvx::SendAtOnce() {
    if (connection != BRSocketPlatform::kNone) BRSocketPlatform::SendAtOnce(connection);
}

bool BRSocketIPvx::WaitWritable(int32_t milliseconds) {
    return BRSocketPlatform::WaitWritable(connection, milliseconds, signal);
}

int32_t BRSocketIPvx::Send(const char* data, int32_t length, int32_t& sent) {
    if (connection == BRSocketPlatform::kNone) {
        BRConsole::Out("no socket");
        return STATUS_OK;
    }
    const int64_t result = BRSocketPlatform::Send(connection, data, length);
    // A failed send counts as 0 bytes sent, which then reports STATUS_PARTIAL_SEND because 0
    // differs from a nonzero length.
    sent = result < 0 ? 0 : static_cast<int32_t>(result);
    return result == length ? STATUS_OK : STATUS_PARTIAL_SEND;
}

int32_t BRSocketIPvx::Receive(char* buffer, int32_t capacity, int64_t& received) {
    received = BRSocketPlatform::Receive(connection, buffer, capacity);
    if (received < 0) {
        const int error = BRSocketPlatform::LastError();  // before the stream can touch it
        BRConsole::Out("error in read (errno=" + std::to_string(error) + ")");
        // A failed receive is reported as 0 bytes with STATUS_OK, which looks the same to the
        // caller as the peer closing.
        received = 0;
    }
    return STATUS_OK;
}

int32_t BRSocketIPvx::ReceiveNow(char* buffer, int32_t capacity, int64_t& received) {
    received = 0;
    if (connection == BRSocketPlatform::kNone) return STATUS_OK;
    const int64_t result = BRSocketPlatform::ReceiveNow(connection, buffer, capacity);
    if (result >= 0) {
        received = result;
        return STATUS_OK;
    }
    const int error = BRSocketPlatform::LastError();
    // Only "not now" is told apart from other failures; any other error returns STATUS_OK with 0
    // bytes received.
    if (BRSocketPlatform::WouldBlock(error)) return STATUS_WOULD_BLOCK;
    BRConsole::Out("error in read (errno=" + std::to_string(error) + ")");
    return STATUS_OK;
}

int32_t BRSocketIPvx::SendNow(const char* data, int32_t length, int32_t& sent) {
    sent = 0;
    if (connection == BRSocketPlatform::kNone) return STATUS_CONNECT_FAILED;
    const int64_t result = BRSocketPlatform::Send(connection, data, length);
    if (result < 0) return BRSocketPlatform::WouldBlock(BRSocketPlatform::LastError()) ? STATUS_WOULD_BLOCK : STATUS_CONNECT_FAILED;
    sent = static_cast<int32_t>(result);
    return sent == length ? STATUS_OK : STATUS_PARTIAL_SEND;
}

int32_t BRSocketIPvx::ReceiveIfReady(char* buffer, int32_t capacity, int64_t& received) {
    // Waits at most 1 ms through IsReadable. When the socket is not ready it returns 0 bytes
    // without receiving anything.
    if (IsReadable()) return Receive(buffer, capacity, received);
    received = 0;
    return STATUS_OK;
}

// Returns the characters up to the first zero byte of the array.
std::string BRSocketIPvx::HostName() { return hostName; }

std::string BRSocketIPvx::ServiceName() { return serviceName; }
