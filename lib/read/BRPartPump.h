#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/BRFailure.h"
#include "diag/BRProtocolLog.h"
#include "tls/BRTLSTrust.h"
#include "net/BRWaitSignal.h"
#include "read/BRPartReader.h"
#include "read/BRReadOptions.h"
#include "read/BRReconnectBackoff.h"
#include "url/BRURL.h"

// Reads a source on a thread of its own, for the options that need one:
// - newest: the source is read all the time, so that the kernel's buffers
//   never fill with old pictures, and only the newest whole part waits for
//   the program;
// - reconnect: an attempt in progress (a name lookup, a connect race, a TLS
//   handshake) goes on while the program's call returns at the end of its
//   own wait;
// - poll: the snapshots are fetched on the clock whatever the program does.
// Between the thread and the program lie two parts at most: the one the
// program holds and the one waiting for it (`ready`). Without newest, the
// thread waits while one is waiting, so nothing is dropped; with it, a new
// part replaces the waiting one (seq shows the gap).
//
// The thread stops when the source ends or fails for good, or when the
// source's cancel signal is raised; the destructor joins it.
class BRPartPump {
public:
    // What both sides see of the source.
    struct Figures {
        std::atomic<int> httpStatus{0};
        std::atomic<uint64_t> reconnects{0};
        std::mutex fingerprintLock;
        std::string fingerprint;
    };
    // A part as the program holds it: its own copy. A vector, not a string:
    // a string that grows at least doubles, and pictures of a camera vary a
    // little in size, so two slots would soon hold twice a picture each.
    struct Slot {
        std::vector<char> bytes;
        std::string header;
        std::string contentType;
        unsigned flags = 0;
        int64_t timeNs = 0;
        uint64_t seq = 0;
    };
    enum class Taken { Part, Finished, Failed, Waiting, Interrupted };

    // `cancel` is raised when the source is cancelled (and only then): it
    // ends every wait of the thread. `log`, `figures` and `cancel` must
    // outlive the pump.
    BRPartPump(const BRURL& url, const BRReadOptions::Settings& settings, const BRTLSTrust& trust,
               BRWaitSignal& cancel, BRProtocolLog& log, Figures& figures);
    ~BRPartPump();
    BRPartPump(const BRPartPump&) = delete;
    BRPartPump& operator=(const BRPartPump&) = delete;

    // Starts the thread, which opens the URL at once. False when no thread
    // could be made.
    bool Start();

    // Waits until the first opening has succeeded or failed, or `wake` is
    // raised (Interrupted; the opening goes on). Failed: `failure` says why;
    // with reconnect the thread tries again unless it is final.
    enum class Opened { Yes, Failed, Interrupted };
    Opened WaitOpened(const BRWaitSignal& wake, BRFailure& failure);

    // The next part, waiting until `deadlineMs` (steady ms; in the past:
    // only looks) or until `wake` is raised. Part: `part` is the program's
    // until the next Take. Failed: `failure` says why.
    Taken Take(int64_t deadlineMs, const BRWaitSignal& wake, const Slot*& part, BRFailure& failure);

    // Why the source is without its camera now, while it tries again; empty
    // while it reads.
    std::string Outage() const;

private:
    void Run();
    // One opening of the URL, read until it ends, fails or the thread stops.
    // Whether the thread goes on (reconnecting, or at the next tick).
    bool Session();
    // Copies the part into `ready`; waits for room unless newest. False
    // when the thread stops meanwhile.
    bool Publish(const BRPartReader::Part& part);
    // Ends the source: no more parts after the waiting one.
    void Finish(const BRFailure* failure);
    // Waits `ms` or until the source is cancelled; false when it is.
    bool Pause(int64_t ms);
    // A failure of this session: whether to try again, and when.
    bool Retry(const BRFailure& failure, bool handedOutPieces);
    // Polling: the next fetch at the clock's next tick, `notBeforeMs` from
    // now at the earliest.
    void NextTick(int64_t notBeforeMs = 0);
    void Observe(const BRPartReader& reader);
    bool Cancelled() const { return cancel.Raised(); }

    const BRURL url;
    const BRReadOptions::Settings settings;
    const BRTLSTrust trust;
    BRWaitSignal& cancel;
    BRProtocolLog& log;
    Figures& figures;

    std::unique_ptr<BRPartReader> reader;  // the thread's, once started
    BRReconnectBackoff backoff;
    int64_t retryAt = 0;   // steady ms: when the next opening may start
    int64_t lastTick = 0;  // polling: the wall-clock tick (ms) of the last fetch planned
    bool reopening = false;  // the next opening follows a failure or an end
    uint64_t lastSeq = 0;

    mutable std::mutex lock;
    // Guarded by lock.
    std::unique_ptr<Slot> ready = std::make_unique<Slot>();
    std::unique_ptr<Slot> held = std::make_unique<Slot>();
    bool readyFull = false;
    bool firstDone = false;  // the first opening has succeeded or failed
    BRFailure firstFailure;
    bool ended = false;
    BRFailure endFailure;  // kind None: ended properly
    std::string outage;
    // readySignal: a part waits, or the source ended; freeSignal: the
    // waiting part was taken.
    BRWaitSignal readySignal;
    BRWaitSignal freeSignal;

    std::thread thread;
};
