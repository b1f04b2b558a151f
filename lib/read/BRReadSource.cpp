/*
 * Backs one source of the C reading interface, turning each call into a nilo status with a
 * one-line reason. Every public call first runs Begin, which checks for a cancel, drops a stale
 * interrupt and repeats any recorded end. It then runs Prepare, which parses the URL once and
 * settles credentials and trust. After that it either drives a BRPartReader on the calling thread
 * or, when Threaded(), a BRPartPump that reads on its own thread and hands out slots. End records
 * a status that every later call returns again, while Say sets only this call's reason.
 */
#include "read/BRReadSource.h"

#include <exception>

#include "api/nilo.h"
#include "diag/BRException.h"
#include "http/BRHTTPConnection.h"

namespace {

bool HasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

// A null url is kept as empty text and null options take the default Settings.
BRReadSource::BRReadSource(const char* url_, const BRReadOptions* options)
    : urlText(url_ != nullptr ? url_ : ""),
      settings(options != nullptr ? options->Values() : BRReadOptions::Settings()) {}

BRReadSource::~BRReadSource() {
    // Closing stops the reading thread like a cancel does.
    cancelled.store(true);
    // Raised before the pump is released, so a wait the pump is in ends at once.
    cancelSignal.Raise();
    pump.reset();
}

int BRReadSource::StatusOf(BRFailure::Kind kind) {
    switch (kind) {
        case BRFailure::Kind::Argument: return NILO_E_ARG;
        case BRFailure::Kind::URL: return NILO_E_URL;
        case BRFailure::Kind::Resolve: return NILO_E_RESOLVE;
        case BRFailure::Kind::Connect: return NILO_E_CONNECT;
        case BRFailure::Kind::TLS: return NILO_E_TLS;
        case BRFailure::Kind::HTTP: return NILO_E_HTTP;
        case BRFailure::Kind::Auth: return NILO_E_AUTH;
        case BRFailure::Kind::Protocol: return NILO_E_PROTOCOL;
        case BRFailure::Kind::TooLarge: return NILO_E_TOO_LARGE;
        case BRFailure::Kind::Stalled: return NILO_E_STALLED;
        // IO and None both fall through to NILO_E_IO.
        case BRFailure::Kind::IO:
        case BRFailure::Kind::None: break;
    }
    return NILO_E_IO;
}

void BRReadSource::Cancel() noexcept {
    // Only atomic stores and writes to descriptors: a signal handler calls it.
    cancelled.store(true);
    cancelSignal.Raise();
    // wake is the reader's signal and the one calls wait on, so a nilo call waiting right now ends
    // too.
    wake.Raise();
}

// Sets no cancel flag, so Woken reports it as NILO_TIMEOUT "interrupted".
void BRReadSource::Interrupt() noexcept { wake.Raise(); }

int BRReadSource::Say(int status, std::string why) {
    reason = std::move(why);
    return status;
}

int BRReadSource::End(int status, const std::string& why) {
    // Recorded so Begin returns it on every later call: a finished or failed source stays that
    // way.
    endStatus = status;
    endReason = why;
    return Say(status, why);
}

int BRReadSource::Woken() {
    if (cancelled.load()) return Say(NILO_CANCELLED, "cancelled");
    return Say(NILO_TIMEOUT, "interrupted");
}

int BRReadSource::Begin() {
    reason.clear();
    if (cancelled.load()) return Say(NILO_CANCELLED, "cancelled");
    // An interrupt ends the wait in progress; one that came between two
    // calls has nothing to end.
    wake.Clear();
    // Checked again after the clear: a Cancel landing just before it would have had its raise of
    // wake erased, so wake is raised once more.
    if (cancelled.load()) {
        wake.Raise();
        return Say(NILO_CANCELLED, "cancelled");
    }
    if (endStatus != NILO_OK) return Say(endStatus, endReason);
    return NILO_OK;
}

int BRReadSource::Prepare() {
    // Runs to success only once; a failure goes through End, so later calls get it back from Begin
    // without parsing again.
    if (prepared) return NILO_OK;
    try {
        url = BRURL(urlText, BR_PROTOCOL_IN);
    } catch (const BRException& e) {
        if (urlText.empty()) return End(NILO_E_URL, "no URL");
        return End(NILO_E_URL, std::string(e.what()) + ": " + urlText.substr(0, 200));
    }
    if (url.type != BR_URL_HTTP && url.type != BR_URL_HTTPS && url.type != BR_URL_FILE)
        return End(NILO_E_URL, "unknown scheme '" + url.scheme.substr(0, 40) + "' (http, https and file are read)");
    if (url.type != BR_URL_FILE) {
        if (url.host.empty()) return End(NILO_E_URL, "no host in " + urlText.substr(0, 200));
        unsigned long port = 0;
        try {
            // stoul throws on empty or non-numeric text; that case becomes 0 and is refused with
            // "0" and anything above 65535.
            port = std::stoul(url.port);
        } catch (const std::exception&) {
            port = 0;
        }
        if (port == 0 || port > 65535) return End(NILO_E_URL, "bad port '" + url.port.substr(0, 20) + "'");
    }
    // Options replace what the URL writes.
    if (settings.userGiven) url.user = settings.user;
    if (settings.passwordGiven) url.password = settings.password;
    if (HasControl(url.user) || HasControl(url.password))
        return End(NILO_E_ARG, "a control character in the user or password");
    // Credentials from the options or from the URL itself.
    BRReadOptions::Settings effective = settings;
    effective.userGiven = !url.user.empty();
    effective.passwordGiven = !url.password.empty();
    const std::string conflict = BRReadOptions::Conflict(effective);
    if (!conflict.empty()) return End(NILO_E_ARG, "header: " + conflict);
    if (settings.trustGiven) {
        // An empty ca-file or pin list is passed as null.
        trust = BRTLSTrust::From(settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                                 settings.pins.empty() ? nullptr : settings.pins.c_str());
        // Trust given with the options is checked for any URL: a mistake in
        // it shows at once, not at the first redirect to https.
        if (!trust.Problem().empty())
            return End(NILO_E_ARG, (settings.caFile.empty() ? "pin: " : "ca-file: ") + trust.Problem());
    } else {
        trust = BRTLSTrust::FromEnvironment();
    }
    prepared = true;
    return NILO_OK;
}

void BRReadSource::Observe(const BRPartReader& r) {
    // 0 means no status yet, so an earlier status is not overwritten by zero.
    if (r.HttpStatus() != 0) figures.httpStatus.store(r.HttpStatus());
    const std::string fingerprint = r.Fingerprint();
    if (!fingerprint.empty()) {
        // Under the lock because Fingerprint reads it, and the pump is handed the same figures.
        std::lock_guard<std::mutex> hold(figures.fingerprintLock);
        figures.fingerprint = fingerprint;
    }
}

std::string BRReadSource::Fingerprint() {
    std::lock_guard<std::mutex> hold(figures.fingerprintLock);
    return figures.fingerprint;
}

const char* BRReadSource::TakeLog() {
    // The pointer stays valid until the next TakeLog, since it points into logText; Outage keeps
    // its text the same way.
    logText = log.Take();
    return logText.c_str();
}

const char* BRReadSource::Outage() {
    outageText = pump ? pump->Outage() : std::string();
    return outageText.c_str();
}

int BRReadSource::Connect() {
    int status = Begin();
    if (status != NILO_OK) return status;
    status = Prepare();
    if (status != NILO_OK) return status;
    return ConnectNow();
}

int BRReadSource::ConnectNow() {
    // In threaded mode the pump opens the URL, and this only waits on wake for the first outcome.
    if (Threaded()) {
        if (!pump && !StartPump()) return End(NILO_E_IO, "no thread could be started for the source");
        // Once set, later Connect calls return OK at once, whether the opening worked or a
        // reconnect is pending.
        if (pumpOpened) return NILO_OK;
        BRFailure failure;
        switch (pump->WaitOpened(wake, failure)) {
            case BRPartPump::Opened::Yes:
                pumpOpened = true;
                return NILO_OK;
            case BRPartPump::Opened::Interrupted:
                return Woken();
            case BRPartPump::Opened::Failed:
                // With reconnect, the thread tries again unless the failure
                // is final; nilo_next waits for it.
                pumpOpened = true;
                // Reported with Say, not End, so nothing is recorded and later calls go on waiting
                // for the thread.
                if (settings.reconnect && !failure.final) return Say(StatusOf(failure.kind), failure.reason);
                return Fail(failure);
        }
    }
    if (open) return NILO_OK;
    // The reader waits on wake, so Interrupt and Cancel end its lookups, connects and reads.
    reader = std::make_unique<BRPartReader>(url, settings, trust, &wake, log);
    const BRPartReader::Result result = reader->Open();
    // Observed before the result is examined, so a failed opening still leaves its status and
    // fingerprint.
    Observe(*reader);
    switch (result) {
        case BRPartReader::Result::Ready:
            open = true;
            return NILO_OK;
        case BRPartReader::Result::Interrupted:
            // Nothing of it stays: the next call connects again.
            reader.reset();
            return Woken();
        default: {
            const BRFailure failure = reader->Failure();
            reader.reset();
            return Fail(failure);
        }
    }
}

bool BRReadSource::StartPump() {
    pump = std::make_unique<BRPartPump>(url, settings, trust, cancelSignal, log, figures);
    // A pump whose Start fails is released; callers then End the source with NILO_E_IO.
    if (pump->Start()) return true;
    pump.reset();
    return false;
}

int BRReadSource::Next(nilo_part& part, int timeoutMs) {
    int status = Begin();
    if (status != NILO_OK) return status;
    status = Prepare();
    if (status != NILO_OK) return status;
    // A negative timeout means the read-timeout option, 5000 ms unless set otherwise.
    const int32_t waitMs = timeoutMs < 0 ? settings.readMs : timeoutMs;
    if (Threaded()) {
        // The thread connects; the wait for the first part covers it.
        if (!pump && !StartPump()) return End(NILO_E_IO, "no thread could be started for the source");
        // The deadline is fixed here once and covers connecting as well as the first part.
        return NextOnThread(part, BRHTTPConnection::NowMs() + waitMs);
    }
    if (!open) {
        status = ConnectNow();
        if (status != NILO_OK) return status;
    }
    BRPartReader::Part p;
    const BRPartReader::Result result = reader->Next(BRHTTPConnection::NowMs() + waitMs, p);
    // The status and the certificate are the opening's; they change no more
    // while parts come.
    if (result != BRPartReader::Result::Part) Observe(*reader);
    switch (result) {
        case BRPartReader::Result::Part:
            part.data = reinterpret_cast<const unsigned char*>(p.data);
            part.size = p.size;
            // Numbered here from 1 for each part handed out on this thread.
            part.seq = ++seq;
            part.time_ns = p.timeNs;
            // These point into the reader's strings and stay valid until the next call.
            part.content_type = p.contentType->c_str();
            part.headers = p.header->c_str();
            part.flags = p.flags;
            return NILO_OK;
        case BRPartReader::Result::Finished:
            return End(NILO_FINISHED, "the source has ended");
        case BRPartReader::Result::Waiting:
            return Say(NILO_TIMEOUT, "no part within " + std::to_string(waitMs) + " ms");
        case BRPartReader::Result::Interrupted:
            return Woken();
        default:
            return Fail(reader->Failure());
    }
}

int BRReadSource::NextOnThread(nilo_part& part, int64_t deadlineMs) {
    const BRPartPump::Slot* slot = nullptr;
    BRFailure failure;
    // Taken before Take only for the message, so it reports the wait asked for.
    const int64_t waitMs = deadlineMs - BRHTTPConnection::NowMs();
    switch (pump->Take(deadlineMs, wake, slot, failure)) {
        case BRPartPump::Taken::Part:
            // The bytes live in the pump's slot; part points into it without a copy.
            part.data = reinterpret_cast<const unsigned char*>(slot->bytes.data());
            part.size = slot->bytes.size();
            part.seq = slot->seq;
            part.time_ns = slot->timeNs;
            part.content_type = slot->contentType.c_str();
            part.headers = slot->header.c_str();
            part.flags = slot->flags;
            return NILO_OK;
        case BRPartPump::Taken::Finished:
            return End(NILO_FINISHED, "the source has ended");
        case BRPartPump::Taken::Failed:
            return Fail(failure);
        case BRPartPump::Taken::Interrupted:
            return Woken();
        case BRPartPump::Taken::Waiting:
            break;
    }
    std::string why = "no part within " + std::to_string(waitMs) + " ms";
    const std::string outage = pump->Outage();
    // Says why no part came while the thread keeps reconnecting.
    if (!outage.empty()) why += "; reconnecting after: " + outage;
    return Say(NILO_TIMEOUT, why);
}
