#include "StopSignal.h"

#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

volatile std::sig_atomic_t requested = 0;

#if defined(_WIN32)
// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (requested) return FALSE;  // the second one: the default, which ends the program
            requested = 1;
            return TRUE;
        default:
            return FALSE;
    }
}
#else
void OnSignal(int) { requested = 1; }
#endif

}  // namespace

void StopSignal::Install() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress (the library's poll, a read from the
    // terminal) returns at once. SA_RESETHAND: the second signal ends it.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool StopSignal::Requested() { return requested != 0; }
