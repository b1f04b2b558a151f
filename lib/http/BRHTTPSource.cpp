#include "http/BRHTTPSource.h"

#include "http/BRHTTPAuthenticator.h"
#include "http/BRHTTPReadState.h"

BRHTTPSource::BRHTTPSource(const BRURL& url_, BRProtocolLog& log_) : url(url_), origin(url_), log(log_) {}

BRHTTPSource::~BRHTTPSource() {
    workBuffer.reset();
    connection.reset();
}
