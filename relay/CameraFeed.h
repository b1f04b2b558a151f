#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Feed.h"

struct nilo_source;

// A camera read through the reading interface (nilo_read.h): on a thread
// of its own it opens the camera's URL with the interface's reconnect on,
// and hands over every part as a Picture, with the camera's part stamp when
// it sends one. A snapshot camera is opened with the interface's poll
// option, so that its single pictures come as parts too. The interface
// connects again by itself after a failure; what it does not retry (a bad
// URL, refused credentials, an untrusted certificate, a 404...) is reported
// as Failed, and the camera is opened again only after a long pause, since
// someone may fix the camera meanwhile; a URL or an option that cannot be
// used is never opened again.
class CameraFeed final : public Feed {
public:
    CameraFeed(const CameraSettings& settings, Callbacks callbacks);
    ~CameraFeed() override;
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // A FeedFactory.
    static std::unique_ptr<Feed> Make(const CameraSettings& settings, Callbacks callbacks);

    void Stop() override;
    bool Finished() const override { return finished.load(); }

private:
    void Run();
    // Reads the open source until it fails, ends or is cancelled; its
    // status. before: the reconnects of the sources opened before it.
    int Read(nilo_source* source, std::uint64_t before);
    void Report(State state, const std::string& reason, std::uint64_t reconnects);
    // Waits, unless a stop is asked first (then false).
    bool Pause(std::chrono::milliseconds wait);

    const CameraSettings settings;
    const Callbacks callbacks;
    std::mutex lock;
    std::condition_variable woken;
    nilo_source* source = nullptr;  // open now; nilo_cancel reaches it
    bool stopAsked = false;
    std::atomic<bool> finished{false};
    State state = State::Connecting;
    std::uint64_t reconnects = 0;
    std::string lastReason;
    std::thread thread;
};
