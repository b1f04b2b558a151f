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
#include <unordered_set>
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
// and for `linger` after. Everything but the feed's callbacks runs on the
// relay's network thread.
class Camera {
public:
    using Clock = std::chrono::steady_clock;
    // The picture (null when there is none) and, without one, why.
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

    // A stream viewer joins (and is offered the newest picture at once) or leaves.
    void Watch(PictureViewer& viewer);
    void Unwatch(PictureViewer& viewer);
    // The newest picture: at once when there is one, else (an on-demand
    // camera starting) when one comes, within firstPictureWait.
    void WaitForPicture(PictureWait done);

    Figures Snapshot() const;

private:
    struct Waiter {
        Clock::time_point deadline;
        PictureWait done;
    };

    void StartFeed();
    void StopFeed();
    // From the feed's thread: the newest picture waits in the inbox, and one
    // post at a time carries it to the network thread, so that a busy
    // network thread never piles up pictures.
    void Deliver(std::uint64_t generation, PicturePtr picture);
    void TakeInbox();
    void Publish(const PicturePtr& picture);
    void OnStatus(std::uint64_t generation, const Feed::Status& status);
    void Demanded();
    void ScheduleIdleCheck();
    void ScheduleWaitTimer();
    void ExpireWaiters();
    void AnswerWaiters(const PicturePtr& picture, const std::string& reason);
    void ReapFeeds();
    bool HasFreshPicture() const { return latest && latestGeneration == generation; }
    void Say(const std::string& text) const;

    boost::asio::io_context& io;
    const CameraSettings settings;
    const FeedFactory feeds;
    const RelayOptions& options;
    const std::function<void(const std::string&)> say;
    const SecretMask mask;

    std::unique_ptr<Feed> feed;
    std::vector<std::unique_ptr<Feed>> retiring;  // stopped, their threads ending
    std::uint64_t generation = 0;                 // of the feed running now; pictures of older ones are dropped
    bool stopped = false;

    std::mutex inboxLock;
    PicturePtr inbox;
    std::uint64_t inboxGeneration = 0;
    bool inboxPosted = false;

    PicturePtr latest;
    std::uint64_t latestGeneration = 0;
    std::unordered_set<PictureViewer*> viewers;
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
};
