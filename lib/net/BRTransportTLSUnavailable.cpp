#include "net/BRTransportTLS.h"

// A build without a TLS library: every handshake fails, with that reason,
// before anything is sent.
std::unique_ptr<BRTransport> BRTransportTLS::Handshake(std::unique_ptr<BRSocketIPvx>, const Peer&,
                                                       const std::vector<std::string>&, int32_t, Result& result) {
    result = Result();
    result.outcome = Outcome::Failed;
    result.detail = "this build of nilo has no TLS";
    return nullptr;
}
