// Starts the TLS peers of the https tests (TLSPeers) for test programs that
// cannot start them themselves (under Wine), writes their description and
// keeps them until it receives SIGTERM or SIGINT, its time is up, or the
// program that started it has ended:
//   tls_peers CAMERA_SERVER DESCRIPTION_FILE SECONDS
// tools/test-windows.sh runs it for the programs under Wine. It exits with 1
// when a peer does not start.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "TLSPeers.h"

namespace {

int wake[2] = {-1, -1};

// A stop ends the wait below rather than the program, so that the peers are
// stopped and their folders removed. (A handler, not a blocked signal: the
// servers started here inherit the signal mask, and must still stop on
// SIGTERM.)
void Stop(int) {
    const char stop = 1;
    if (::write(wake[1], &stop, 1) != 1) {
        // The pipe already holds a stop.
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tls_peers CAMERA_SERVER DESCRIPTION_FILE SECONDS\n");
        return 2;
    }
    if (::pipe(wake) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const pid_t parent = ::getppid();
    try {
        // The camera server runs from another folder.
        // RSA signing keys: Wine rejects some ECDSA signatures (TestPKI.h).
        const auto peers = testsupport::TLSPeers::Start(std::filesystem::absolute(argv[1]).string(),
                                                        testsupport::TestPKI::Keys::RSA);
        peers->Save(argv[2]);
        std::printf("tls_peers: ready, described in %s\n", argv[2]);
        std::fflush(stdout);
        // Until a stop, the time is up, or the script that started it has
        // ended without stopping it (killed outright): the peers go with it,
        // not an hour later.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
        pollfd stop = {wake[0], POLLIN, 0};
        while (::poll(&stop, 1, 1000) <= 0 && ::getppid() == parent && std::chrono::steady_clock::now() < end) {
            // Interrupted by the stop's handler (the pipe tells), or a second
            // has passed.
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tls_peers: %s\n", e.what());
        return 1;
    }
    return 0;
}
