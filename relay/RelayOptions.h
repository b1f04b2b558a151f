#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "CameraSettings.h"

// What one nilo-relay serves, as its command line says. The times have
// defaults for people; the tests shorten them.
struct RelayOptions {
    using Duration = std::chrono::steady_clock::duration;

    std::string host = "127.0.0.1";  // a numeric address
    unsigned short port = 8090;      // 0: any free one
    std::vector<CameraSettings> cameras;

    // Viewers must log in when viewerUser is set: Digest, and Basic too over TLS.
    std::string viewerUser;
    std::string viewerPassword;
    // HTTPS: the certificate (PEM, with its chain) and its private key.
    std::string tlsCertificate;
    std::string tlsKey;

    unsigned threads = 0;                   // network threads; 0: one per core, at most 4
    std::size_t maxViewers = 256;           // stream viewers at once, over every camera
    std::size_t maxOtherConnections = 64;   // other client connections at once (the page, pictures, status)
    std::size_t maxRequestHeader = 8192;    // bytes of a request's line and header fields

    Duration linger = std::chrono::seconds(10);            // an on-demand camera read on after its last viewer
    Duration firstPictureWait = std::chrono::seconds(10);  // latest.jpg waits this long for a starting camera
    Duration viewerTimeout = std::chrono::seconds(30);     // a viewer that takes nothing this long is dropped
    Duration requestTimeout = std::chrono::seconds(10);    // for a whole request header (and between requests)
    Duration closeTimeout = std::chrono::seconds(2);       // a closing connection waits this long for the client's end
    Duration stopTimeout = std::chrono::seconds(5);        // on stop, viewers get this long to take their last picture

    bool Tls() const { return !tlsCertificate.empty(); }
};
