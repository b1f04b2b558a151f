/*
 * Opens the network side of an HTTP or HTTPS source: a socket to the URL's host and port, a TLS
 * layer for https, and a buffered connection around the transport. Each failure goes into the
 * source's failure record, which keeps only the first; a raised wait signal returns null without
 * one. A connect deadline, when set, is shared: the socket connect and the handshake each get what
 * is left of it.
 */
#include "http/BRHTTPConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "diag/BRConsole.h"
#include "http/BRHTTPSource.h"
#include "net/BRSocketIPvx.h"
#include "net/BRTransportTCP.h"
#include "tls/BRTransportTLS.h"
#include "net/BRWaitSignal.h"

namespace {

// The port as the standard text-to-unsigned conversion reads it, limited to
// 32 bits as on a platform whose unsigned long has 32 bits.
uint32_t PortNumber(const std::string& text) {
    // Text that is not a number throws, and Connect does not catch it.
    const unsigned long long value = std::stoull(text, nullptr, 10);
    if (value > UINT32_MAX) throw std::out_of_range("port");
    return static_cast<uint32_t>(value);
}

}  // namespace

int64_t BRHTTPConnection::NowMs() {
    using namespace std::chrono;
    // A steady clock, so deadlines ignore changes to the wall clock.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<BRStandardIOBufferTCPIP> BRHTTPConnection::Connect(BRHTTPSource& d) {
    const BRURL& url = d.url;
    const uint32_t port = PortNumber(url.port);
    if (d.signal != nullptr && d.signal->Raised()) return nullptr;
    // Settings that cannot be trusted refuse before anything is connected.
    if (url.type == BR_URL_HTTPS && !d.trust.Problem().empty()) {
        BRConsole::Err(d.trust.Problem());
        d.logEntry(d.trust.Problem());
        d.failure.Set(BRFailure::Kind::TLS, d.trust.Problem(), true);
        return nullptr;
    }
    // What is left of the source's connect deadline, if it has one.
    auto left = [&d]() -> int32_t {
        // At least 1 ms: a deadline passed 500 ms ago still yields 1, never 0 or less.
        return static_cast<int32_t>(std::clamp<int64_t>(d.connectDeadline - NowMs(), 1, INT32_MAX));
    };
    auto socket = std::make_unique<BRSocketIPvx>();
    socket->SetSignal(d.signal);
    // A connectDeadline of 0 means no deadline.
    const int32_t status = d.connectDeadline != 0 ? socket->Connect(url.host, static_cast<int32_t>(port), left())
                                                  : socket->Connect(url.host, static_cast<int32_t>(port));
    if (status != BRSocketIPvx::STATUS_OK) {
        // An interrupted connect records nothing; a failed lookup is Resolve, anything else
        // Connect.
        if (!socket->Interrupted())
            d.failure.Set(socket->LookupFailed() ? BRFailure::Kind::Resolve : BRFailure::Kind::Connect,
                          socket->Failure());
        return nullptr;
    }
    std::unique_ptr<BRTransport> transport;
    if (url.type == BR_URL_HTTPS) {
        BRTransportTLS::Attempt attempt;
        if (d.connectDeadline != 0) attempt.milliseconds = left();
        const BRWaitSignal* signal = d.signal;
        transport = BRTransportTLS::Connect(std::move(socket), url.host, static_cast<int32_t>(port), d.trust, attempt);
        // The fingerprint is kept whenever the attempt saw one, even when the transport is
        // refused.
        if (!attempt.fingerprint.empty()) d.fingerprint = attempt.fingerprint;
        if (!transport) {
            // A signal raised during the handshake ends quietly, with no failure recorded.
            if (signal != nullptr && signal->Raised()) return nullptr;
            BRConsole::Err(attempt.refusal);
            d.logEntry(attempt.refusal);
            using Kind = BRTransportTLS::Attempt::Kind;
            std::string reason = attempt.refusal;
            // A server that answers in plain HTTP, or not at all, may simply
            // not speak TLS on that port.
            if (attempt.kind == Kind::Failed || attempt.kind == Kind::TimedOut)
                reason += " (port " + url.port + " may not speak TLS)";
            // Final only for an untrusted certificate or a version failure, where trying again
            // cannot help.
            d.failure.Set(BRFailure::Kind::TLS, reason, attempt.kind == Kind::Untrusted || attempt.kind == Kind::Version);
            return nullptr;
        }
    } else {
        transport = std::make_unique<BRTransportTCP>(std::move(socket));
    }
    auto connection = std::make_unique<BRStandardIOBufferTCPIP>(kGranularity, kGranularity, std::move(transport));
    if (d.idleWatchedElsewhere) connection->WatchIdleElsewhere();
    return connection;
}
