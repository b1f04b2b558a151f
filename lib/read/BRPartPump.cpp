#include "read/BRPartPump.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "http/BRHTTPConnection.h"
#include "read/nilo_read.h"

namespace {

int64_t NowMs() { return BRHTTPConnection::NowMs(); }

int64_t WallMs() { return BRPartReader::WallNs() / 1000000; }

// How long one wait of the thread for its reader lasts before it looks at
// its own state again; the reader watches silence itself.
constexpr int64_t kReadSliceMs = 1000;

}  // namespace

BRPartPump::BRPartPump(const BRURL& url_, const BRReadOptions::Settings& settings_, const BRTLSTrust& trust_,
                       BRWaitSignal& cancel_, BRProtocolLog& log_, Figures& figures_)
    : url(url_), settings(settings_), trust(trust_), cancel(cancel_), log(log_), figures(figures_) {}

BRPartPump::~BRPartPump() {
    // The owner raised `cancel` (closing a source cancels it): every wait of
    // the thread ends at once.
    cancel.Raise();
    freeSignal.Raise();
    if (thread.joinable()) thread.join();
}

bool BRPartPump::Start() {
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

BRPartPump::Opened BRPartPump::WaitOpened(const BRWaitSignal& wake, BRFailure& failure) {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (firstDone) {
                if (!firstFailure) return Opened::Yes;
                failure = firstFailure;
                return Opened::Failed;
            }
            readySignal.Clear();
        }
        if (wake.Raised()) return Opened::Interrupted;
        BRWaitSignal::WaitAny({&readySignal, &wake}, static_cast<int32_t>(kReadSliceMs));
    }
}

void BRPartPump::Run() {
    while (!Cancelled() && Session()) {
    }
    if (Cancelled()) {
        std::lock_guard<std::mutex> hold(lock);
        readySignal.Raise();
    }
}

bool BRPartPump::Pause(int64_t ms) {
    if (ms > 0) BRWaitSignal::WaitAny({&cancel}, static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)));
    return !Cancelled();
}

void BRPartPump::Observe(const BRPartReader& r) {
    if (r.HttpStatus() != 0) figures.httpStatus.store(r.HttpStatus());
    const std::string fingerprint = r.Fingerprint();
    if (!fingerprint.empty()) {
        std::lock_guard<std::mutex> hold(figures.fingerprintLock);
        figures.fingerprint = fingerprint;
    }
}

bool BRPartPump::Session() {
    if (!reader) {
        if (!Pause(retryAt - NowMs())) return false;
        reader = std::make_unique<BRPartReader>(url, settings, trust, &cancel, log);
        backoff.Attempt(NowMs());
        // Polling opens the URL at every tick: only an opening after a
        // failure (or the end of a stream) is a reconnect.
        if (reopening) figures.reconnects.fetch_add(1);
        reopening = false;
        const BRPartReader::Result opened = reader->Open();
        Observe(*reader);
        if (opened == BRPartReader::Result::Interrupted) return false;
        const bool failed = opened == BRPartReader::Result::Failed;
        const BRFailure failure = failed ? reader->Failure() : BRFailure();
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!firstDone) {
                firstDone = true;
                firstFailure = failure;
                readySignal.Raise();
            }
        }
        if (failed) {
            reader.reset();
            return Retry(failure, false);
        }
    }
    // A snapshot is one part: the first of what the URL gives.
    for (;;) {
        BRPartReader::Part part;
        const BRPartReader::Result result = reader->Next(NowMs() + kReadSliceMs, part);
        switch (result) {
            case BRPartReader::Result::Waiting:
            case BRPartReader::Result::Ready:
                continue;
            case BRPartReader::Result::Interrupted:
                return false;
            case BRPartReader::Result::Part:
                if (settings.pollMs > 0 && (part.flags & NILO_PART_PIECE) != 0) {
                    BRFailure tooLarge;
                    tooLarge.Set(BRFailure::Kind::TooLarge,
                                 "the snapshot is larger than max-part (" + std::to_string(settings.maxPart) + ")");
                    reader.reset();
                    return Retry(tooLarge, false);
                }
                backoff.Succeeded();
                {
                    std::lock_guard<std::mutex> hold(lock);
                    outage.clear();
                }
                if (!Publish(part)) return false;
                if (settings.pollMs > 0) {
                    reader.reset();
                    NextTick();
                    return true;
                }
                continue;
            case BRPartReader::Result::Finished: {
                const bool stream = reader->Multipart();
                reader.reset();
                // A snapshot without a picture (an empty body) waits for
                // the next tick; a stream that ended opens again when asked.
                if (settings.pollMs > 0) {
                    NextTick();
                    return true;
                }
                // A plain body (or file) that ended is all there is.
                if (settings.reconnect && stream) {
                    BRFailure end;
                    end.Set(BRFailure::Kind::IO, "the stream ended");
                    return Retry(end, false);
                }
                Finish(nullptr);
                return false;
            }
            case BRPartReader::Result::Failed: {
                const BRFailure failure = reader->Failure();
                const bool pieces = reader->HandedOutPieces();
                reader.reset();
                return Retry(failure, pieces);
            }
        }
    }
}

void BRPartPump::NextTick(int64_t notBeforeMs) {
    // The first multiple of the interval, counted from the epoch, that lies
    // after the tick just fetched and after now (plus any wait): ticks
    // missed while a fetch ran are skipped, and none is fetched twice
    // (a wait may end a little before its tick, by the clocks' grains).
    const int64_t wall = WallMs();
    const int64_t from = std::max(wall + notBeforeMs, lastTick);
    lastTick = (from / settings.pollMs + 1) * settings.pollMs;
    retryAt = NowMs() + (lastTick - wall);
}

bool BRPartPump::Retry(const BRFailure& failure, bool handedOutPieces) {
    // A plain body that went out in part would be repeated by reading it
    // again.
    if (!settings.reconnect || failure.final || handedOutPieces) {
        Finish(&failure);
        return false;
    }
    const int64_t now = NowMs();
    int64_t wait = backoff.Failed(now);
    retryAt = now + wait;
    // A snapshot camera stays on the clock: the retry waits for the first
    // tick after the backoff.
    if (settings.pollMs > 0) {
        NextTick(wait);
        wait = retryAt - now;
    }
    reopening = true;
    log.Entry("(" + failure.reason + "; opening again in " + std::to_string(wait) + " ms)");
    std::lock_guard<std::mutex> hold(lock);
    outage = failure.reason;
    return true;
}

bool BRPartPump::Publish(const BRPartReader::Part& part) {
    std::unique_lock<std::mutex> hold(lock);
    // Without newest, nothing is dropped: the thread waits for the program
    // to take the waiting part (the connection meanwhile fills and holds
    // the camera back, as a program reading itself would).
    while (readyFull && !settings.newest) {
        freeSignal.Clear();
        hold.unlock();
        BRWaitSignal::WaitAny({&freeSignal, &cancel}, static_cast<int32_t>(kReadSliceMs));
        hold.lock();
        if (Cancelled()) return false;
    }
    Slot& slot = *ready;
    // A little room beyond the picture, so that the next, slightly larger
    // one does not take a new block.
    if (slot.bytes.capacity() < part.size) slot.bytes.reserve(size_t{part.size} + part.size / 8);
    slot.bytes.assign(part.data, part.data + part.size);
    slot.header.assign(*part.header);
    slot.contentType.assign(*part.contentType);
    slot.flags = part.flags;
    slot.timeNs = part.timeNs;
    slot.seq = ++lastSeq;
    readyFull = true;
    readySignal.Raise();
    return true;
}

void BRPartPump::Finish(const BRFailure* failure) {
    std::lock_guard<std::mutex> hold(lock);
    ended = true;
    if (failure != nullptr) {
        endFailure = *failure;
        if (!endFailure) endFailure.Set(BRFailure::Kind::IO, "the source failed");
    }
    outage.clear();
    readySignal.Raise();
}

BRPartPump::Taken BRPartPump::Take(int64_t deadlineMs, const BRWaitSignal& wake, const Slot*& part,
                                   BRFailure& failure) {
    for (bool first = true;; first = false) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (readyFull) {
                std::swap(ready, held);
                readyFull = false;
                freeSignal.Raise();
                part = held.get();
                return Taken::Part;
            }
            if (ended) {
                if (!endFailure) return Taken::Finished;
                failure = endFailure;
                return Taken::Failed;
            }
            readySignal.Clear();
        }
        if (wake.Raised()) return Taken::Interrupted;
        const int64_t left = deadlineMs - NowMs();
        if (left <= 0 && !first) return Taken::Waiting;
        if (left > 0) BRWaitSignal::WaitAny({&readySignal, &wake}, static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)));
    }
}

std::string BRPartPump::Outage() const {
    std::lock_guard<std::mutex> hold(lock);
    return outage;
}
