/*
 * Constructs, fails and tears down an HTTP source; url and origin both start as the opened URL.
 */
#include "http/BRHTTPSource.h"

#include <utility>

#include "http/BRHTTPAuthenticator.h"
#include "http/BRHTTPReadState.h"

BRHTTPSource::BRHTTPSource(const BRURL& url_, BRProtocolLog& log_) : url(url_), origin(url_), log(log_) {}

void BRHTTPSource::Failed(BRFailure::Kind kind, std::string reason, bool final) {
    flags |= BR_DS_FAILED;
    failure.Set(kind, std::move(reason), final);
}

BRHTTPSource::~BRHTTPSource() {
    workBuffer.reset();
    connection.reset();
}
