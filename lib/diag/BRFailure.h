#pragma once

#include <string>
#include <utility>

// Why a source failed, as the reading interface reports it: the kind of
// failure, whether trying again could help, and one line of words. The
// first failure recorded is the cause; later ones follow from it.
struct BRFailure {
    enum class Kind {
        None,
        Argument,  // a bad option or argument
        URL,       // a URL that cannot be read or is not served
        Resolve,   // the host name was not found, or the lookup did not answer
        Connect,   // no address accepted a connection
        TLS,       // the certificate was refused or the handshake failed
        HTTP,      // an answer of 300 or more that is not followed
        Auth,      // 401
        Protocol,  // the server broke HTTP or multipart; a refused redirect
        TooLarge,  // a part larger than allowed
        Stalled,   // nothing arrived for too long
        IO,        // the connection was cut; a file could not be read
    };

    Kind kind = Kind::None;
    // Trying again cannot help: an untrusted certificate, a refused redirect.
    bool final = false;
    std::string reason;

    // Records the failure unless one is recorded already.
    void Set(Kind k, std::string words, bool isFinal = false) {
        if (kind != Kind::None) return;
        kind = k;
        final = isFinal;
        reason = std::move(words);
    }
    explicit operator bool() const { return kind != Kind::None; }
};
