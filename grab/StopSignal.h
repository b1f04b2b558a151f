#pragma once

#include "nilo_read.h"

// Ctrl-C and requests to end (SIGINT and SIGTERM; console control events on
// Windows) stop the run: the handler cancels every source that is watched
// (nilo_cancel is async-signal-safe), so that a name lookup, a connect, a
// TLS handshake, a read or a reconnect wait in progress ends at once. A
// second Ctrl-C ends the program at once.
//
// SIGHUP (not on Windows) asks for the configuration file to be read again.
class StopSignal {
public:
    static void Install();
    static bool Requested();
    // Asks the run to stop as the signal does (for tests and for the
    // program's own limits): the watched sources are cancelled.
    static void Request();

    // A reload was asked for since the last call.
    static bool ReloadRequested();

    // How many sources may be watched at once.
    static constexpr int kMostSources = 256;

    // The handler cancels `source` from now on, and at once when a stop was
    // asked for already. False when kMostSources are watched already; the
    // source then stops only through its own owner.
    static bool Watch(nilo_source* source);
    // Stops watching `source`; once this returns, the handler no longer
    // touches it and it may be closed.
    static void Forget(nilo_source* source);
};
