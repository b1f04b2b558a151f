#include "Camera.h"

#include <boost/asio/post.hpp>
#include <algorithm>

namespace {

constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kReapEvery = std::chrono::milliseconds(50);

const char* StateName(Feed::State state) {
    switch (state) {
        case Feed::State::Connecting: return "connecting";
        case Feed::State::Streaming: return "streaming";
        case Feed::State::Down: return "down";
        case Feed::State::Failed: return "failed";
    }
    return "unknown";
}

long long Milliseconds(Camera::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string Spoken(Camera::Clock::duration d) {
    const long long ms = Milliseconds(d);
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Camera::Camera(boost::asio::io_context& io, CameraSettings settings, FeedFactory feeds, const RelayOptions& options,
               std::function<void(const std::string&)> say)
    : io(io),
      settings(std::move(settings)),
      feeds(std::move(feeds)),
      options(options),
      say(std::move(say)),
      mask(this->settings),
      idleTimer(io),
      waitTimer(io),
      reapTimer(io) {}

Camera::~Camera() {
    // Each feed's destructor waits for its thread, so that no callback can
    // reach this camera afterwards.
    feed.reset();
    retiring.clear();
}

void Camera::Start() {
    if (!settings.onDemand) StartFeed();
}

void Camera::Stop() {
    if (stopped) return;
    StopFeed();
    stopped = true;
    AnswerWaiters(nullptr, "the relay is stopping");
    idleTimer.cancel();
    waitTimer.cancel();
}

void Camera::StartFeed() {
    if (feed || stopped) return;
    ++generation;
    status = Feed::Status{};
    const std::uint64_t current = generation;
    Feed::Callbacks callbacks;
    callbacks.picture = [this, current](PicturePtr picture) { Deliver(current, std::move(picture)); };
    callbacks.status = [this, current](const Feed::Status& changed) {
        boost::asio::post(io, [this, current, changed] { OnStatus(current, changed); });
    };
    if (settings.onDemand) Say("a viewer came: reading the camera");
    feed = feeds(settings, std::move(callbacks));
}

void Camera::StopFeed() {
    if (!feed) return;
    feed->Stop();
    reconnectsBefore += status.reconnects;
    status = Feed::Status{};
    retiring.push_back(std::move(feed));
    ++generation;  // what the stopped feed still hands over is dropped
    ReapFeeds();
}

void Camera::ReapFeeds() {
    retiring.erase(std::remove_if(retiring.begin(), retiring.end(),
                                  [](const std::unique_ptr<Feed>& f) { return f->Finished(); }),
                   retiring.end());
    if (retiring.empty()) return;
    reapTimer.expires_after(kReapEvery);
    reapTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) ReapFeeds();
    });
}

void Camera::Deliver(std::uint64_t from, PicturePtr picture) {
    const std::lock_guard<std::mutex> hold(inboxLock);
    inbox = std::move(picture);
    inboxGeneration = from;
    if (inboxPosted) return;
    inboxPosted = true;
    boost::asio::post(io, [this] { TakeInbox(); });
}

void Camera::TakeInbox() {
    PicturePtr picture;
    std::uint64_t from = 0;
    {
        const std::lock_guard<std::mutex> hold(inboxLock);
        picture = std::move(inbox);
        from = inboxGeneration;
        inboxPosted = false;
    }
    if (picture && from == generation && !stopped) Publish(picture);
}

void Camera::Publish(const PicturePtr& picture) {
    latest = picture;
    latestGeneration = generation;
    ++pictures;
    arrivals[arrivalCount++ % arrivals.size()] = picture->Arrived();
    if (status.state != Feed::State::Streaming) {
        status.state = Feed::State::Streaming;
        Say("streaming");
    }
    AnswerWaiters(picture, std::string());
    // A copy: a viewer may leave while it is offered the picture.
    const std::vector<PictureViewer*> offered(viewers.begin(), viewers.end());
    for (PictureViewer* viewer : offered)
        if (viewers.count(viewer) != 0) viewer->Offer(picture);
}

void Camera::OnStatus(std::uint64_t from, const Feed::Status& changed) {
    if (from != generation || stopped) return;
    const bool newState = changed.state != status.state;
    status = changed;
    if (!changed.reason.empty()) lastReason = changed.reason;
    if (!newState) return;
    if (changed.reason.empty())
        Say(StateName(changed.state));
    else
        Say(std::string(StateName(changed.state)) + ": " + mask.ForLog(changed.reason));
    // A camera that cannot be read as configured gives no picture soon.
    if (changed.state == Feed::State::Failed)
        AnswerWaiters(nullptr, "the camera failed: " + mask.ForViewer(changed.reason));
}

void Camera::Watch(PictureViewer& viewer) {
    viewers.insert(&viewer);
    Demanded();
    if (HasFreshPicture()) viewer.Offer(latest);
}

void Camera::Unwatch(PictureViewer& viewer) {
    if (viewers.erase(&viewer) == 0) return;
    lastDemand = Clock::now();
    ScheduleIdleCheck();
}

void Camera::WaitForPicture(PictureWait done) {
    if (stopped) {
        done(nullptr, "the relay is stopping");
        return;
    }
    Demanded();
    if (HasFreshPicture()) {
        done(latest, std::string());
        ScheduleIdleCheck();
        return;
    }
    std::string reason;
    switch (status.state) {
        case Feed::State::Connecting: reason = "no picture from the camera yet"; break;
        case Feed::State::Streaming: reason = "no picture from the camera yet"; break;
        case Feed::State::Down: reason = "the camera is down: " + mask.ForViewer(status.reason); break;
        case Feed::State::Failed: reason = "the camera failed: " + mask.ForViewer(status.reason); break;
    }
    // Only a camera that is just starting is waited for.
    if (!settings.onDemand || status.state == Feed::State::Failed) {
        done(nullptr, reason);
        return;
    }
    waiters.push_back(Waiter{Clock::now() + options.firstPictureWait, std::move(done)});
    ScheduleWaitTimer();
}

void Camera::Demanded() {
    lastDemand = Clock::now();
    if (settings.onDemand) StartFeed();
}

void Camera::ScheduleIdleCheck() {
    if (!settings.onDemand || stopped || !viewers.empty() || !waiters.empty()) return;
    idleTimer.expires_at(lastDemand + options.linger);
    idleTimer.async_wait([this](const boost::system::error_code& error) {
        if (error || stopped || !viewers.empty() || !waiters.empty() || !feed) return;
        if (Clock::now() < lastDemand + options.linger) {
            ScheduleIdleCheck();
            return;
        }
        Say("no viewer any more: the camera is no longer read");
        StopFeed();
    });
}

void Camera::ScheduleWaitTimer() {
    if (waiters.empty()) return;
    const auto first = std::min_element(waiters.begin(), waiters.end(), [](const Waiter& a, const Waiter& b) {
                           return a.deadline < b.deadline;
                       })->deadline;
    waitTimer.expires_at(first);
    waitTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) ExpireWaiters();
    });
}

void Camera::ExpireWaiters() {
    const auto now = Clock::now();
    std::vector<Waiter> expired;
    for (auto it = waiters.begin(); it != waiters.end();) {
        if (it->deadline <= now) {
            expired.push_back(std::move(*it));
            it = waiters.erase(it);
        } else {
            ++it;
        }
    }
    std::string reason = "no picture from the camera within " + Spoken(options.firstPictureWait);
    if (status.state == Feed::State::Down) reason += ": " + mask.ForViewer(status.reason);
    for (Waiter& waiter : expired) waiter.done(nullptr, reason);
    ScheduleWaitTimer();
    ScheduleIdleCheck();
}

void Camera::AnswerWaiters(const PicturePtr& picture, const std::string& reason) {
    if (waiters.empty()) return;
    std::vector<Waiter> answered;
    answered.swap(waiters);
    waitTimer.cancel();
    for (Waiter& waiter : answered) waiter.done(picture, reason);
    lastDemand = Clock::now();
    ScheduleIdleCheck();
}

Camera::Figures Camera::Snapshot() const {
    Figures figures;
    figures.name = settings.name;
    figures.onDemand = settings.onDemand;
    figures.snapshot = settings.pollMs > 0;
    if (stopped)
        figures.state = "stopped";
    else if (!feed)
        figures.state = settings.onDemand ? "idle" : "stopped";
    else
        figures.state = StateName(status.state);
    figures.down = feed && !stopped && (status.state == Feed::State::Down || status.state == Feed::State::Failed);
    figures.pictures = pictures;
    const auto now = Clock::now();
    if (latest) figures.ageMs = Milliseconds(now - latest->Arrived());
    // Pictures of the last seconds: their count less one over the time
    // from the first of them to now.
    const std::size_t kept = std::min(arrivalCount, arrivals.size());
    std::size_t recent = 0;
    Clock::time_point first = now;
    for (std::size_t k = 0; k < kept; ++k) {
        const auto t = arrivals[k];
        if (now - t > kRateWindow) continue;
        ++recent;
        first = std::min(first, t);
    }
    if (recent >= 2 && now > first)
        figures.rate = static_cast<double>(recent - 1) / std::chrono::duration<double>(now - first).count();
    figures.reconnects = reconnectsBefore + status.reconnects;
    figures.viewers = viewers.size();
    figures.lastError = mask.ForViewer(lastReason);
    return figures;
}

void Camera::Say(const std::string& text) const {
    if (say) say(settings.name + ": " + text);
}
