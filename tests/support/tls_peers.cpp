// Starts the TLS peers of the https tests (TLSPeers) for test programs that
// cannot start them themselves (under Wine), writes their description and
// keeps them until it receives SIGTERM or SIGINT, or its time is up:
//   tls_peers CAMERA_SERVER DESCRIPTION_FILE SECONDS
// tools/test-windows.sh runs it. It exits with 1 when a peer does not start.

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

#include "TLSPeers.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tls_peers CAMERA_SERVER DESCRIPTION_FILE SECONDS\n");
        return 2;
    }
    // Taken by sigtimedwait below rather than ending the program, so that
    // the peers are stopped and their folders removed.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        // The camera server runs from another folder.
        const auto peers = testsupport::TLSPeers::Start(std::filesystem::absolute(argv[1]).string());
        peers->Save(argv[2]);
        std::printf("tls_peers: ready, described in %s\n", argv[2]);
        std::fflush(stdout);
        const timespec limit{std::stol(argv[3]), 0};
        sigtimedwait(&stop, nullptr, &limit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tls_peers: %s\n", e.what());
        return 1;
    }
    return 0;
}
