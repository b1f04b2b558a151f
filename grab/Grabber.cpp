#include "Grabber.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "StopSignal.h"

namespace {

// The longest wait for a part: the sinks' ticks (segments closed on time,
// --fps, retention), the progress line and the run's time limit are looked
// after between two reads at least this often.
constexpr double kSlice = 0.25;

std::string Parts(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " part" : " parts"); }

// A plain body comes with the response's header, which starts with its
// status line; a part of a multipart stream with its own header fields.
bool PartOfAStream(const nilo_part& part) {
    return std::string(part.headers != nullptr ? part.headers : "").rfind("HTTP/", 0) != 0 &&
           (part.flags & NILO_PART_PIECE) == 0;
}

}  // namespace

Grabber::Grabber(Settings settings_, const nilo_options* options, PartSink& sink, const Retention* kept_, Say say_,
                 Say log_)
    : settings(std::move(settings_)),
      source(nilo_new(settings.url.c_str(), options)),
      recorder(sink, settings.count),
      kept(kept_),
      say(std::move(say_)),
      log(std::move(log_)),
      // Set here, before another thread may ask Now().
      start(std::chrono::steady_clock::now()) {
    if (source == nullptr) throw std::bad_alloc();
    watched = StopSignal::Watch(source);
}

Grabber::~Grabber() {
    if (watched) StopSignal::Forget(source);
    nilo_close(source);
}

void Grabber::Stop() { nilo_cancel(source); }

Grabber::Figures Grabber::Now() const {
    std::lock_guard<std::mutex> hold(lock);
    Figures now = figures;
    if (!now.ended) now.seconds = Elapsed();
    return now;
}

double Grabber::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Grabber::Update(const std::string& state) {
    {
        std::lock_guard<std::mutex> hold(lock);
        figures.state = state == "recording" && kept != nullptr && kept->Full() ? "no room" : state;
        figures.parts = recorder.Saved();
        figures.bytes = recorder.Bytes();
        figures.reconnects = reconnectsSeen;
        figures.seconds = Elapsed();
        if (recorder.Saved() != 0) figures.lastPicture = recorder.LastSaved();
        figures.stored = kept != nullptr ? kept->Bytes() : recorder.Bytes();
    }
    if (onTick) onTick(Now());
}

int Grabber::Run() {
    Outcome outcome = Outcome::Failed;
    try {
        outcome = Read();
    } catch (const std::exception& e) {
        // The parts could not be written: not the source's fault, and not
        // mended by reading again.
        recorder.Abandon();
        outcome = Failed(e.what());
    }
    const char* state = outcome == Outcome::Done ? "done" : outcome == Outcome::Stopped ? "stopped" : "failed";
    Update(state);
    {
        std::lock_guard<std::mutex> hold(lock);
        figures.ended = true;
    }
    return outcome == Outcome::Done ? kDone : outcome == Outcome::Stopped ? kStopped : kFailed;
}

Grabber::Outcome Grabber::Failed(const std::string& reason) {
    if (settings.sayFailure) say(reason);
    std::lock_guard<std::mutex> hold(lock);
    figures.lastError = reason;
    return Outcome::Failed;
}

std::string Grabber::Reason(int status) const {
    std::string reason = nilo_reason(source);
    if (status == NILO_E_AUTH && !settings.credentials && !settings.authHint.empty())
        reason += "; " + settings.authHint;
    return reason;
}

Grabber::Outcome Grabber::Read() {
    Update("connecting");
    const int connected = nilo_connect(source);
    TakeLog();
    if (connected == NILO_CANCELLED) return Outcome::Stopped;
    const std::string cannotOpen = "cannot open " + MaskedURL(settings.url) + ": ";
    if (connected != NILO_OK) {
        // With reconnect, a failure that may pass is tried again by the
        // source; a look without waiting tells whether it is final.
        const std::string why = Reason(connected);
        nilo_part part;
        const int again = settings.reconnect ? nilo_next_for(source, &part, 0) : connected;
        if (again == NILO_CANCELLED) return Outcome::Stopped;
        if (again != NILO_TIMEOUT) return Failed(cannotOpen + why);
        say(cannotOpen + why + "; connecting again");
        outage = true;
        outageSaid = why;
        {
            std::lock_guard<std::mutex> hold(lock);
            figures.lastError = why;
        }
        Update("waiting");
    } else {
        std::lock_guard<std::mutex> hold(lock);
        figures.opened = true;
    }
    for (;;) {
        recorder.Tick();
        if (recorder.Done()) return Outcome::Done;
        const double elapsed = Elapsed();
        if (settings.seconds > 0 && elapsed >= settings.seconds) {
            recorder.Abandon();
            return Outcome::Done;
        }
        Update(outage ? "waiting" : "recording");
        double wait = kSlice;
        if (settings.seconds > 0) wait = std::min(wait, settings.seconds - elapsed);
        nilo_part part;
        const int status = nilo_next_for(source, &part, std::max(1, static_cast<int>(wait * 1000)));
        TakeLog();
        reconnectsSeen = nilo_reconnects(source);
        switch (status) {
            case NILO_OK:
                Take(part);
                break;
            case NILO_TIMEOUT:
                if (settings.reconnect) Outage();
                break;
            case NILO_FINISHED:
                // A stream that ends before the parts or the time asked for
                // has not given what was asked.
                if (multipart.value_or(false) && !recorder.Done() && (settings.count != 0 || settings.seconds > 0))
                    return Failed("the stream ended after " + Parts(recorder.Saved()));
                return Outcome::Done;
            case NILO_CANCELLED:
                recorder.Abandon();
                return Outcome::Stopped;
            default: {
                const bool sent = recorder.SentPlainBytes();
                recorder.Abandon();
                bool opened = false;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    opened = figures.opened;
                }
                if (!opened) return Failed(cannotOpen + Reason(status));
                if (multipart.value_or(false))
                    return Failed("the stream broke off after " + Parts(recorder.Saved()) + ": " + Reason(status));
                return Failed("the transfer broke off: " + Reason(status) +
                              (sent ? "; the body cannot be resumed" : ""));
            }
        }
    }
}

void Grabber::Take(const nilo_part& part) {
    if (!multipart) multipart = PartOfAStream(part);
    {
        std::lock_guard<std::mutex> hold(lock);
        figures.opened = true;
    }
    if (outage) {
        say("connected again");
        outage = false;
        outageSaid.clear();
    } else if (reconnectsSeen != outageAt && settings.reconnect && recorder.Saved() != 0) {
        // Lost and opened again within one wait: nothing was said yet.
        say("the source was lost and opened again");
    }
    outageAt = reconnectsSeen;
    const auto arrival =
        PartSink::Time(std::chrono::duration_cast<PartSink::Time::duration>(std::chrono::nanoseconds(part.time_ns)));
    recorder.Take(part.data, part.size, arrival, (part.flags & NILO_PART_PIECE) != 0,
                  (part.flags & NILO_PART_LAST) != 0);
}

void Grabber::Outage() {
    const std::string reason = nilo_outage(source);
    if (reason.empty()) return;
    // Once per reason: attempts that fail alike while the camera stays
    // away are not said again.
    if (outage && reason == outageSaid) return;
    recorder.Abandon();
    outage = true;
    outageSaid = reason;
    outageAt = reconnectsSeen;
    say(reason + "; connecting again");
    std::lock_guard<std::mutex> hold(lock);
    figures.lastError = reason;
}

void Grabber::TakeLog() {
    const char* text = nilo_source_log(source);
    if (!log || text == nullptr || *text == '\0') return;
    std::string shown = text;
    // A server's text must not drive the terminal: line ends and tabs pass.
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7F;
        },
        '?');
    log(shown);
}

std::string Grabber::MaskedURL(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t from = scheme + 3;
    const size_t authorityEnd = std::min(url.find_first_of("/?#", from), url.size());
    const size_t at = url.rfind('@', authorityEnd);
    if (at == std::string::npos || at < from) return url;
    const size_t colon = url.find(':', from);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
