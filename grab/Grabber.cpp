#include "Grabber.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "StopSignal.h"
#include "nilo.h"

namespace {

// Room for one read: what a fast source delivers in one receive.
constexpr std::size_t kRoom = 64 * 1024;
// Connection attempts: at most one a second while parts arrive, the wait
// doubling up to this while none do.
constexpr double kFirstDelay = 1;
constexpr double kLongestDelay = 30;

// Closes the source however a session ends.
struct SourceHandle {
    void* handle = nullptr;
    ~SourceHandle() { DisconnectNILO(handle); }
};

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::string Parts(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " part" : " parts"); }

}  // namespace

Grabber::Grabber(const GrabOptions& options_, PartSink& sink, ProgressLine& progress_, std::FILE* messages_)
    : options(options_), recorder(sink, options_.count), progress(progress_), messages(messages_), buffer(kRoom) {}

void Grabber::ReportTo(StatusFile& file, std::string camera_, const Retention* kept_) {
    statusFile = &file;
    camera = std::move(camera_);
    kept = kept_;
}

int Grabber::Run() {
    start = std::chrono::steady_clock::now();
    double delay = kFirstDelay;
    int fruitless = 0;  // attempts in a row that saved no part
    double lastAttempt = 0;
    Session session{Outcome::Done, "", false};
    for (bool first = true;; first = false) {
        if (!first) {
            // Attempts start at least `delay` apart, so a source that ran
            // for a while and then failed is tried again at once.
            const double at = lastAttempt + delay;
            const double wait = at - Now();
            Say(session.reason + "; connecting again" +
                (wait > 0.05 ? " in " + Seconds(std::ceil(wait * 10) / 10) : ""));
            lastError = session.reason;
            phase = "waiting";
            if (!WaitUntil(at)) {
                session.outcome = StopSignal::Requested() ? Outcome::Stopped : Outcome::Done;
                break;
            }
            ++reconnects;
        }
        lastAttempt = Now();
        const std::uint64_t savedBefore = recorder.Saved();
        try {
            session = Read();
        } catch (const std::exception& e) {
            // The parts could not be written: not the source's fault.
            recorder.Abandon();
            session = {Outcome::Failed, e.what(), false};
        }
        if (session.outcome != Outcome::Failed || !options.reconnect || !session.retry) break;
        // 1 s, 1 s, 2 s, 4 s ... while nothing is saved; 1 s again after a part.
        fruitless = recorder.Saved() != savedBefore ? 0 : fruitless + 1;
        delay = fruitless <= 1 ? kFirstDelay : std::min(delay * 2, kLongestDelay);
    }
    progress.Finish(Figures());
    switch (session.outcome) {
        case Outcome::Done:
            Report("done", true);
            return kDone;
        case Outcome::Stopped:
            Report("stopped", true);
            return kStopped;
        case Outcome::Failed:
            break;
    }
    Say(session.reason);
    lastError = session.reason;
    Report("failed", true);
    return kFailed;
}

Grabber::Session Grabber::Read() {
    SourceHandle source;
    // The library writes a line of its own when it cannot connect: not into
    // the status line.
    progress.Clear();
    phase = "connecting";
    Report(phase);
    try {
        source.handle = ConnectURL(options.url.c_str(), 1, options.hasUser ? options.user.c_str() : "",
                                   options.hasPassword ? options.password.c_str() : "");
    } catch (const std::exception& e) {
        return Fail("cannot open " + MaskedURL(options.url) + ": " + e.what(), true);
    } catch (...) {
        return Fail("cannot open " + MaskedURL(options.url), true);
    }
    status.Reset();
    recorder.Abandon();
    phase = "recording";
    double lastArrival = Now();
    for (;;) {
        Tick();
        unsigned size = static_cast<unsigned>(buffer.size());
        NILOState state = NILO_ERROR;
        try {
            state = GetData(source.handle, buffer.data(), size);
        } catch (const std::exception& e) {
            // The library raises for what trying again cannot mend, such as
            // a redirect loop.
            TakeLog(source.handle);
            return Fail(std::string("the source failed: ") + e.what(), false);
        }
        TakeLog(source.handle);
        const double now = Now();
        if (StopSignal::Requested()) {
            recorder.Abandon();
            return {Outcome::Stopped, "", false};
        }
        if (size != 0) {
            lastArrival = now;
            // An error page is not the resource asked for.
            if (!status.Success()) return FailedResponse();
        }
        switch (state) {
            case NILO_MULTIPART:
                if (size != 0)
                    recorder.Multipart(buffer.data(), size);
                else
                    recorder.StreamGoesOn();
                break;
            case NILO_DATA:
                recorder.Plain(buffer.data(), size);
                break;
            case NILO_END:
                if (!status.Success()) return FailedResponse();
                recorder.SourceEnded();
                if (recorder.Multipart() && !recorder.Done() && (options.count != 0 || options.seconds > 0))
                    return Fail("the stream ended after " + Parts(recorder.Saved()), true);
                return {Outcome::Done, "", false};
            case NILO_ERROR:
                return status.Success() ? Broken() : FailedResponse();
            default:
                break;
        }
        if (recorder.Done() || TimeUp(now)) {
            recorder.Abandon();
            return {Outcome::Done, "", false};
        }
        if (options.stall > 0 && now - lastArrival >= options.stall)
            return Fail("nothing arrived for " + Seconds(options.stall), true);
    }
}

Grabber::Session Grabber::Fail(std::string reason, bool retry) {
    // A plain body that went out in part cannot be read again without
    // repeating those bytes.
    if (recorder.SentPlainBytes()) {
        retry = false;
        reason += "; the body cannot be resumed";
    }
    recorder.Abandon();
    return {Outcome::Failed, std::move(reason), retry};
}

Grabber::Session Grabber::FailedResponse() {
    const int code = status.Code();
    if (code == 401) {
        return Fail(CredentialsGiven()
                        ? "the server refused the user and password (" + status.Line() + ")"
                        : "the server asks for a user and password (" + status.Line() + "); give the user with -u",
                    false);
    }
    // A server that is busy or starting may answer later; what it refuses
    // outright it will refuse again.
    const bool retry = code >= 500 || code == 408 || code == 429;
    return Fail("the server answered " + status.Line(), retry);
}

Grabber::Session Grabber::Broken() {
    if (status.Code() == 0 && recorder.Bytes() == 0)
        return Fail("no valid answer from the server (the connection closed, stayed silent or did not speak HTTP)",
                    true);
    return Fail(recorder.Multipart() ? "the stream broke off after " + Parts(recorder.Saved())
                                     : std::string("the transfer broke off"),
                true);
}

void Grabber::TakeLog(const void* handle) {
    const char* text = GetLog(handle);
    if (text == nullptr || *text == '\0') return;
    status.Take(text);
    if (!options.log) return;
    std::string shown = text;
    // A server's text must not drive the terminal: line ends and tabs pass.
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7F;
        },
        '?');
    progress.Clear();
    std::fputs(shown.c_str(), messages);
    std::fflush(messages);
}

bool Grabber::WaitUntil(double time) {
    for (;;) {
        const double now = Now();
        if (StopSignal::Requested() || TimeUp(now)) return false;
        if (now >= time) return true;
        Tick();
        const double step = std::min(0.1, time - now);
        std::this_thread::sleep_for(std::chrono::duration<double>(step));
    }
}

bool Grabber::CredentialsGiven() const {
    if (options.hasUser || options.hasPassword) return true;
    const size_t scheme = options.url.find("://");
    if (scheme == std::string::npos) return false;
    const size_t authorityEnd = options.url.find_first_of("/?#", scheme + 3);
    return options.url.substr(scheme + 3, authorityEnd - (scheme + 3)).find('@') != std::string::npos;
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

double Grabber::Now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

GrabFigures Grabber::Figures() const {
    GrabFigures figures;
    figures.parts = recorder.Saved();
    figures.bytes = recorder.Bytes();
    figures.reconnects = reconnects;
    figures.seconds = Now();
    return figures;
}

void Grabber::Tick() {
    recorder.Tick();
    progress.Update(Figures());
    Report(phase);
}

void Grabber::Report(const std::string& now, bool force) {
    if (statusFile == nullptr) return;
    StatusFile::Camera figures;
    figures.name = camera;
    figures.state = now == "recording" && kept != nullptr && kept->Full() ? "no room" : now;
    figures.parts = recorder.Saved();
    figures.bytes = recorder.Bytes();
    if (recorder.Saved() != 0) figures.lastPicture = recorder.LastSaved();
    figures.reconnects = reconnects;
    figures.lastError = lastError;
    statusFile->Update({figures}, force);
}

void Grabber::Say(const std::string& text) {
    progress.Clear();
    std::fprintf(messages, "nilo-grab: %s\n", text.c_str());
    std::fflush(messages);
}
