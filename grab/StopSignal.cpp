#include "StopSignal.h"

#include <atomic>
#include <csignal>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

// Everything the handler touches is a lock-free atomic: a handler may use
// nothing else.
std::atomic<int> requested{0};
std::atomic<int> reload{0};
std::atomic<nilo_source*> watched[StopSignal::kMostSources];
// Handlers running now. Forget waits for it to fall to 0 after it cleared
// a slot, so that no handler still holds the source it read from there.
std::atomic<int> inHandler{0};

void CancelAll() {
    inHandler.fetch_add(1);
    for (std::atomic<nilo_source*>& slot : watched) {
        nilo_source* source = slot.load();
        if (source != nullptr) nilo_cancel(source);
    }
    inHandler.fetch_sub(1);
}

void Stop() {
    requested.store(1);
    CancelAll();
}

#if defined(_WIN32)
// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (requested.load() != 0) return FALSE;  // the second one: the default, which ends the program
            Stop();
            return TRUE;
        default:
            return FALSE;
    }
}
#else
void OnSignal(int) { Stop(); }
void OnHangUp(int) { reload.store(1); }
#endif

}  // namespace

void StopSignal::Install() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in progress (a read from the terminal) returns
    // at once. SA_RESETHAND: the second signal ends the program.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangUp {};
    hangUp.sa_handler = OnHangUp;
    sigemptyset(&hangUp.sa_mask);
    hangUp.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hangUp, nullptr);
#endif
}

bool StopSignal::Requested() { return requested.load() != 0; }

void StopSignal::Request() { Stop(); }

bool StopSignal::ReloadRequested() { return reload.exchange(0) != 0; }

bool StopSignal::Watch(nilo_source* source) {
    for (std::atomic<nilo_source*>& slot : watched) {
        nilo_source* empty = nullptr;
        if (slot.compare_exchange_strong(empty, source)) {
            // A stop that came before the source was watched.
            if (Requested()) nilo_cancel(source);
            return true;
        }
    }
    return false;
}

void StopSignal::Forget(nilo_source* source) {
    for (std::atomic<nilo_source*>& slot : watched) {
        nilo_source* held = source;
        if (slot.compare_exchange_strong(held, nullptr)) break;
    }
    while (inHandler.load() != 0) std::this_thread::yield();
}
