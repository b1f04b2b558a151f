/*
 * Decides how a 401 is handled and, once the challenge's body is read, starts the repeated
 * request. Decide reads and writes the source's current read state: its answer count and the
 * prepared Authorization text. EndOfChallenge then replaces that state with a new one carrying the
 * count plus one and the answer, on the kept connection or a new one.
 */
#include "http/BRHTTPAuthentication.h"

#include <memory>
#include <string>
#include <vector>

#include "api/nilo.h"
#include "http/BRHTTPAuthenticator.h"
#include "http/BRHTTPConnection.h"
#include "http/BRHTTPReadState.h"
#include "http/BRHTTPRequest.h"
#include "http/BRHTTPResponseHeader.h"
#include "http/BRHTTPSource.h"
#include "http/BRHTTPText.h"
#include "net/BRStandardIOBufferTCPIP.h"

namespace {

// Text stoul cannot read counts as port 0, so two such ports match.
unsigned long PortNumber(const std::string& port) {
    try {
        return std::stoul(port);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

bool BRHTTPAuthentication::SameOrigin(const BRURL& a, const BRURL& b) {
    return BRHTTPText::EqualsIgnoringCase(a.scheme, b.scheme) && BRHTTPText::EqualsIgnoringCase(a.host, b.host) &&
           PortNumber(a.port) == PortNumber(b.port);
}

BRHTTPAuthentication::Decision BRHTTPAuthentication::Decide(BRHTTPSource& d,
                                                            const BRHTTPResponseHeader& header) {
    BRHTTPReadState& state = *d.http;
    const std::vector<std::string_view> challenges = header.Fields().All("WWW-Authenticate");
    // No credentials, no challenge, or a URL (after redirects) off the opened origin: the 401 goes
    // to the caller.
    if (d.origin.user.empty() || challenges.empty() || !SameOrigin(d.url, d.origin)) return Decision::Deliver;
    // Once answered, a refusal is final: never a loop of answers.
    const Decision refused = state.answers == 0 ? Decision::Deliver : Decision::Fail;

    if (!d.authenticator) d.authenticator = std::make_unique<BRHTTPAuthenticator>();
    BRHTTPAuthenticator& authenticator = *d.authenticator;
    // No scheme the authenticator can answer: delivered before any answer, fatal after one.
    if (!authenticator.Choose(std::vector<std::string>(challenges.begin(), challenges.end()))) return refused;
    const bool digest = authenticator.Chosen() == BRHTTPAuthenticator::Scheme::Digest;
    // Basic joins user and password with a colon, so a user holding one
    // cannot be told apart from a shorter user.
    if (!digest && d.origin.user.find(':') != std::string::npos) return refused;
    // A second 401 fails unless the Digest nonce was only stale; a third always fails.
    if (state.answers == 1 && !(digest && authenticator.Stale())) return Decision::Fail;
    if (state.answers > 1) return Decision::Fail;

    // The answer is for a GET of the current URL's target.
    state.answer = authenticator.Authorize("GET", BRHTTPRequest::Target(d.url), d.origin.user, d.origin.password);
    return Decision::Answer;
}

int32_t BRHTTPAuthentication::EndOfChallenge(BRHTTPSource& d) {
    const BRHTTPReadState& challenged = *d.http;
    auto next = std::make_unique<BRHTTPReadState>();
    next->answers = challenged.answers + 1;
    next->authorization = challenged.answer;
    if (challenged.keepAlive) {
        // What came after the challenge is not the answer to the new request.
        d.workBuffer->Clear();
        d.connection->ReceiveBuffer().Clear();
        next->reusedConnection = true;
    } else {
        d.connection.reset();
        d.connection = BRHTTPConnection::Connect(d);
        if (!d.connection) {
            d.flags = BR_DS_OPEN | BR_DS_FAILED;
            return NILO_ERROR;
        }
        // Bytes from the old connection go with the old buffer; the granularity stays.
        d.workBuffer = std::make_unique<BRDataBuffer>(d.workBuffer->Granularity());
    }
    d.http = std::move(next);
    d.flags = BR_DS_OPEN;  // the request is due again
    return NILO_DATA;
}
