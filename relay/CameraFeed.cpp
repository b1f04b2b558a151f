#include "CameraFeed.h"

#include <algorithm>
#include <string>

#include "nilo_read.h"

namespace {

// One nilo_next waits this long at most, so that the feed sees an outage
// and its figures while the interface is connecting again.
constexpr const char* kReadTimeoutMs = "1000";
// A stream camera without a picture this long is shown down.
constexpr auto kDownAfter = std::chrono::seconds(5);
// Before a camera that failed for good is opened again.
constexpr auto kFailedPause = std::chrono::seconds(30);
// Before a camera whose answer ended (a single picture without poll) is
// opened again.
constexpr auto kEndedPause = std::chrono::seconds(1);

}  // namespace

CameraFeed::CameraFeed(const CameraSettings& settings, Callbacks callbacks)
    : settings(settings), callbacks(std::move(callbacks)) {
    thread = std::thread([this] { Run(); });
}

CameraFeed::~CameraFeed() {
    Stop();
    if (thread.joinable()) thread.join();
}

std::unique_ptr<Feed> CameraFeed::Make(const CameraSettings& settings, Callbacks callbacks) {
    return std::make_unique<CameraFeed>(settings, std::move(callbacks));
}

void CameraFeed::Stop() {
    const std::lock_guard<std::mutex> hold(lock);
    stopAsked = true;
    if (source != nullptr) nilo_cancel(source);
    woken.notify_all();
}

bool CameraFeed::Pause(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(lock);
    return !woken.wait_for(hold, wait, [this] { return stopAsked; });
}

void CameraFeed::Report(State now, const std::string& reason, std::uint64_t count) {
    if (now == state && count == reconnects && reason == lastReason) return;
    state = now;
    lastReason = reason;
    reconnects = count;
    Status status;
    status.state = now;
    status.reason = reason;
    status.reconnects = count;
    callbacks.status(status);
}

void CameraFeed::Run() {
    // The reconnects of the sources opened before this one.
    std::uint64_t before = 0;
    for (;;) {
        nilo_options* options = nilo_options_new();
        if (options != nullptr) {
            nilo_options_set(options, "reconnect", settings.reconnect ? "1" : "0");
            nilo_options_set(options, "read-timeout", kReadTimeoutMs);
            if (settings.pollMs > 0) {
                nilo_options_set(options, "poll", std::to_string(settings.pollMs).c_str());
            } else {
                nilo_options_set(options, "stall-timeout", std::to_string(settings.stallMs).c_str());
            }
            if (!settings.user.empty()) nilo_options_set(options, "user", settings.user.c_str());
            if (!settings.password.empty()) nilo_options_set(options, "password", settings.password.c_str());
            // Checked when the configuration was read: a refusal here would
            // show at the first connect as the option's reason.
            for (const std::string& pin : settings.pins) nilo_options_set(options, "pin", pin.c_str());
            if (!settings.caFile.empty()) nilo_options_set(options, "ca-file", settings.caFile.c_str());
            for (const std::string& line : settings.headers) nilo_options_set(options, "header", line.c_str());
        }
        nilo_source* opened = options != nullptr ? nilo_new(settings.url.c_str(), options) : nullptr;
        nilo_options_free(options);
        if (opened == nullptr) {
            Report(State::Failed, "out of memory", before);
            if (!Pause(kFailedPause)) break;
            continue;
        }
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (stopAsked) {
                nilo_close(opened);
                break;
            }
            source = opened;
        }
        const int status = Read(opened, before);
        const std::string reason = nilo_reason(opened);
        before += nilo_reconnects(opened);
        {
            const std::lock_guard<std::mutex> hold(lock);
            source = nullptr;
        }
        nilo_close(opened);
        if (status == NILO_CANCELLED) break;
        if (status == NILO_FINISHED) {
            Report(State::Down, "the camera's answer ended", before);
            if (!Pause(kEndedPause)) break;
            continue;
        }
        Report(State::Failed, reason.empty() ? nilo_status_name(status) : reason, before);
        // A URL or an option that cannot be used stays so.
        if (status == NILO_E_ARG || status == NILO_E_URL) {
            Pause(std::chrono::hours(24 * 365));
            break;
        }
        if (!Pause(kFailedPause)) break;
    }
    finished = true;
}

int CameraFeed::Read(nilo_source* opened, std::uint64_t before) {
    using Clock = std::chrono::steady_clock;
    const auto downAfter = std::max<Clock::duration>(kDownAfter, std::chrono::milliseconds(3 * settings.pollMs));
    auto lastPicture = Clock::now();
    auto lastPassed = lastPicture;
    bool passedOne = false;
    nilo_part part{};
    for (;;) {
        const int status = nilo_next(opened, &part);
        const std::uint64_t count = before + nilo_reconnects(opened);
        if (status == NILO_OK) {
            const auto now = Clock::now();
            lastPicture = now;
            // A plain body larger than the largest part comes in pieces: no picture.
            if ((part.flags & NILO_PART_PIECE) != 0) continue;
            // At most fps pictures a second go on to the viewers.
            if (settings.fps > 0) {
                const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / settings.fps));
                if (passedOne && now - lastPassed < step) continue;
                passedOne = true;
                lastPassed = now;
            }
            Report(State::Streaming, std::string(), count);
            callbacks.picture(Picture::Make(std::string(reinterpret_cast<const char*>(part.data), part.size),
                                            part.content_type != nullptr ? part.content_type : "",
                                            Picture::StampOf(part.headers), part.seq));
            continue;
        }
        if (status != NILO_TIMEOUT) return status;
        // No part within the wait: the interface is connecting again after a
        // failure (nilo_outage names it), or the camera is silent.
        const std::string outage = nilo_outage(opened);
        if (!outage.empty()) {
            Report(State::Down, outage, count);
        } else if (Clock::now() - lastPicture >= downAfter) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(downAfter).count();
            Report(State::Down, "no picture from the camera for " + std::to_string(seconds) + " s", count);
        }
    }
}
