#include "http/BRHTTPConnection.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "diag/BRConsole.h"
#include "http/BRHTTPSource.h"
#include "net/BRSocketIPvx.h"
#include "net/BRTransportTCP.h"
#include "net/BRTransportTLS.h"

namespace {

// The port as the standard text-to-unsigned conversion reads it, limited to
// 32 bits as on a platform whose unsigned long has 32 bits.
uint32_t PortNumber(const std::string& text) {
    const unsigned long long value = std::stoull(text, nullptr, 10);
    if (value > UINT32_MAX) throw std::out_of_range("port");
    return static_cast<uint32_t>(value);
}

}  // namespace

std::unique_ptr<BRStandardIOBufferTCPIP> BRHTTPConnection::Connect(BRHTTPSource& d) {
    const BRURL& url = d.url;
    const uint32_t port = PortNumber(url.port);
    // Settings that cannot be trusted refuse before anything is connected.
    if (url.type == BR_URL_HTTPS && !d.trust.Problem().empty()) {
        BRConsole::Err(d.trust.Problem());
        d.logEntry(d.trust.Problem());
        return nullptr;
    }
    auto socket = std::make_unique<BRSocketIPvx>();
    if (socket->Connect(url.host, static_cast<int32_t>(port)) != BRSocketIPvx::STATUS_OK) return nullptr;
    std::unique_ptr<BRTransport> transport;
    if (url.type == BR_URL_HTTPS) {
        std::string refusal;
        transport = BRTransportTLS::Connect(std::move(socket), url.host, static_cast<int32_t>(port), d.trust, refusal);
        if (!transport) {
            BRConsole::Err(refusal);
            d.logEntry(refusal);
            return nullptr;
        }
    } else {
        transport = std::make_unique<BRTransportTCP>(std::move(socket));
    }
    return std::make_unique<BRStandardIOBufferTCPIP>(kGranularity, kGranularity, std::move(transport));
}
