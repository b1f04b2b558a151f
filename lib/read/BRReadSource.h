#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "diag/BRFailure.h"
#include "diag/BRProtocolLog.h"
#include "tls/BRTLSTrust.h"
#include "net/BRWaitSignal.h"
#include "read/BRPartPump.h"
#include "read/BRPartReader.h"
#include "read/BRReadOptions.h"
#include "read/nilo_read.h"
#include "url/BRURL.h"

// One source of the reading interface (a nilo_source): its URL and options,
// how far it got, why its last call did not hand out a part, and the way it
// reads:
// - on the caller's thread (BRPartReader), unless an option needs more;
// - on a thread of its own (BRPartPump) with newest, reconnect or poll.
//
// Cancel and Interrupt may come from any thread or a signal handler: they
// only store flags and raise wait signals. Everything else runs on the one
// thread that uses the source at a time.
class BRReadSource {
public:
    // No I/O. A bad URL or option is found by the first Connect or Next.
    BRReadSource(const char* url, const BRReadOptions* options);
    ~BRReadSource();
    BRReadSource(const BRReadSource&) = delete;
    BRReadSource& operator=(const BRReadSource&) = delete;

    int Connect();
    // timeoutMs: this call's wait; negative: read-timeout.
    int Next(nilo_part& part, int timeoutMs);
    void Cancel() noexcept;
    void Interrupt() noexcept;

    const char* Reason() const { return reason.c_str(); }
    int HttpStatus() const { return figures.httpStatus.load(); }
    uint64_t Reconnects() const { return figures.reconnects.load(); }
    std::string Fingerprint();
    const char* TakeLog();
    // Why a reconnecting source is without its camera now; "" while it reads.
    const char* Outage();

    // The status that reports a failure of this kind.
    static int StatusOf(BRFailure::Kind kind);

private:
    // Starts a call: NILO_CANCELLED once cancelled; forgets an interrupt
    // that came before the call.
    int Begin();
    // Checks the URL and the options once; a refusal is final.
    int Prepare();
    int ConnectNow();
    int NextOnThread(nilo_part& part, int64_t deadlineMs);
    bool StartPump();
    // Reports a final status (a failure, or the end): this and every later
    // call return it.
    int End(int status, const std::string& why);
    int Fail(const BRFailure& failure) { return End(StatusOf(failure.kind), failure.reason); }
    int Say(int status, std::string why);
    // A wait ended by the wake signal: cancelled, or interrupted.
    int Woken();
    bool Threaded() const { return settings.newest || settings.reconnect || settings.pollMs > 0; }
    void Observe(const BRPartReader& r);

    const std::string urlText;
    const BRReadOptions::Settings settings;
    BRURL url;
    BRTLSTrust trust;
    bool prepared = false;

    // Raised by Cancel and Interrupt: ends the caller's waits. cancelSignal,
    // raised by Cancel only, ends the reading thread's.
    BRWaitSignal wake;
    BRWaitSignal cancelSignal;
    std::atomic<bool> cancelled{false};

    BRProtocolLog log;
    std::string logText;
    std::string outageText;
    std::string reason;
    BRPartPump::Figures figures;
    int endStatus = NILO_OK;  // NILO_OK: not ended
    std::string endReason;

    std::unique_ptr<BRPartReader> reader;  // on the caller's thread
    bool open = false;
    uint64_t seq = 0;
    std::unique_ptr<BRPartPump> pump;  // on a thread of its own
    bool pumpOpened = false;
};
