#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CameraSettings.h"
#include "Feed.h"
#include "Picture.h"
#include "PictureViewer.h"
#include "RelayOptions.h"
#include "SecretMask.h"

// One camera of the relay: it reads the camera once, through one Feed,
// whatever the number of viewers, keeps the newest picture and offers every
// new one to each stream viewer. An on-demand camera is read only while
// someone watches (a stream viewer, or a request for its latest picture)
// and for `linger` after.
//
// Its methods may be called from any of the relay's threads: one lock
// guards its state and its timers. Nothing that could come back to the
// camera is called under it: viewers are offered pictures by a post to
// their own strand, and answers to waiting requests run after it is let go.
class Camera {
public:
    using Clock = std::chrono::steady_clock;
    // The picture (null when there is none) and, without one, why. Called
    // on any thread; it must only post its work.
    using PictureWait = std::function<void(PicturePtr picture, const std::string& reason)>;

    // What /status.json and the page show of the camera.
    struct Figures {
        std::string name;
        std::string state;  // idle, connecting, streaming, down, failed, stopped
        bool down = false;  // down or failed: no pictures are coming
        std::uint64_t pictures = 0;
        double rate = 0;          // pictures per second over the last seconds
        long long ageMs = -1;     // the newest picture's age; -1: none
        std::uint64_t reconnects = 0;
        std::size_t viewers = 0;  // stream viewers
        std::string lastError;    // why the camera last failed, masked for viewers; "" if it never did
        bool onDemand = false;
        bool snapshot = false;
    };

    Camera(boost::asio::io_context& io, CameraSettings settings, FeedFactory feeds, const RelayOptions& options,
           std::function<void(const std::string&)> say);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& Name() const { return settings.name; }

    // An always-on camera starts reading; an on-demand one waits for a viewer.
    void Start();
    // The relay stops: the feed stops, waiting requests are answered.
    void Stop();

    // A stream viewer joins; the newest picture, which it should send first
    // (null if none). It is offered every picture after it until it leaves.
    PicturePtr Watch(const std::shared_ptr<PictureViewer>& viewer);
    void Unwatch(const PictureViewer& viewer);
    // The newest picture: at once when there is one, else (an on-demand
    // camera starting) when one comes, within firstPictureWait.
    void WaitForPicture(PictureWait done);

    Figures Snapshot() const;

private:
    struct Waiter {
        Clock::time_point deadline;
        PictureWait done;
    };
    struct Answer {
        PictureWait done;
        PicturePtr picture;
        std::string reason;
    };
    using Lock = std::unique_lock<std::mutex>;

    // With the lock held.
    void StartFeed(Lock& held);
    void StopFeed(Lock& held);
    void Demanded(Lock& held);
    void ScheduleIdleCheck(Lock& held);
    void ScheduleWaitTimer(Lock& held);
    void ReapFeeds(Lock& held);
    // Takes the waiting requests out, to be answered once the lock is let go.
    std::vector<Answer> TakeWaiters(Lock& held, const PicturePtr& picture, const std::string& reason);
    bool HasFreshPicture() const { return latest && latestGeneration == generation; }

    // From the feed's thread: the newest picture waits in the inbox, and one
    // post at a time carries it to the network threads, so that busy ones
    // never pile up pictures.
    void Deliver(std::uint64_t generation, PicturePtr picture);
    void TakeInbox();
    void OnStatus(std::uint64_t generation, const Feed::Status& status);
    void OnIdleTimer();
    void OnWaitTimer();
    void Say(const std::string& text) const;

    boost::asio::io_context& io;
    const CameraSettings settings;
    const FeedFactory feeds;
    const RelayOptions& options;
    const std::function<void(const std::string&)> say;
    const SecretMask mask;

    mutable std::mutex lock;  // everything below
    std::unique_ptr<Feed> feed;
    std::vector<std::unique_ptr<Feed>> retiring;  // stopped, their threads ending
    std::uint64_t generation = 0;                 // of the feed running now; pictures of older ones are dropped
    bool stopped = false;

    PicturePtr latest;
    std::uint64_t latestGeneration = 0;
    std::unordered_map<const PictureViewer*, std::weak_ptr<PictureViewer>> viewers;
    std::vector<Waiter> waiters;
    Clock::time_point lastDemand;

    Feed::Status status;
    std::string lastReason;
    std::uint64_t reconnectsBefore = 0;  // of the feeds that ran before this one
    std::uint64_t pictures = 0;
    std::array<Clock::time_point, 64> arrivals{};  // of the last pictures, for the rate
    std::size_t arrivalCount = 0;

    boost::asio::steady_timer idleTimer;
    boost::asio::steady_timer waitTimer;
    boost::asio::steady_timer reapTimer;

    std::mutex inboxLock;  // the inbox only
    PicturePtr inbox;
    std::uint64_t inboxGeneration = 0;
    bool inboxPosted = false;
};
