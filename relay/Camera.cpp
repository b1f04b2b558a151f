/*
 * Reads one camera through a single Feed and hands its pictures to stream viewers and waiting
 * requests, starting and stopping the feed on demand. Feed callbacks come from the feed's thread:
 * pictures pass through a one-slot inbox and one post to TakeInbox, statuses are posted to
 * OnStatus, and both drop anything tagged with an older generation. `lock` guards the camera's
 * state and inboxLock guards the inbox. Waiting requests are gathered as Answers under the lock
 * and called only after it is released. Three timers stop an idle on-demand feed, expire waiters
 * and free retired feeds.
 */
#include "Camera.h"

#include <boost/asio/post.hpp>
#include <algorithm>

namespace {

// Snapshot's rate counts only arrivals younger than this.
constexpr auto kRateWindow = std::chrono::seconds(5);
// While any retired feed remains, it is checked for a finished thread this often.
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

// 5000 ms gives "5 s" and 1500 ms gives "1500 ms".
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
    std::unique_ptr<Feed> running;
    // The feeds are moved out under the lock and destroyed at the closing brace, after the
    // lock_guard is released, so the wait for their threads happens without the lock held.
    std::vector<std::unique_ptr<Feed>> old;
    {
        const std::lock_guard<std::mutex> hold(lock);
        running = std::move(feed);
        old.swap(retiring);
    }
}

void Camera::Start() {
    Lock held(lock);
    if (!settings.onDemand) StartFeed(held);
}

void Camera::Stop() {
    std::vector<Answer> answers;
    {
        Lock held(lock);
        // A second Stop returns here. Every waiter gets a null picture with the reason, after the
        // lock is let go.
        if (stopped) return;
        StopFeed(held);
        stopped = true;
        answers = TakeWaiters(held, nullptr, "the relay is stopping");
        idleTimer.cancel();
        waitTimer.cancel();
    }
    for (Answer& a : answers) a.done(a.picture, a.reason);
}

void Camera::StartFeed(Lock&) {
    if (feed || stopped) return;
    // The generation is raised before the feed is made so that its callbacks carry the new value.
    // A picture or status from an earlier feed then fails the generation check and is dropped.
    ++generation;
    status = Feed::Status{};
    const std::uint64_t current = generation;
    Feed::Callbacks callbacks;
    callbacks.picture = [this, current](PicturePtr picture) { Deliver(current, std::move(picture)); };
    callbacks.status = [this, current](const Feed::Status& changed) {
        // The status is copied into the post, so OnStatus runs on an io thread and not on the
        // feed's.
        boost::asio::post(io, [this, current, changed] { OnStatus(current, changed); });
    };
    if (settings.onDemand) Say("a viewer came: reading the camera");
    feed = feeds(settings, std::move(callbacks));
}

void Camera::StopFeed(Lock& held) {
    if (!feed) return;
    feed->Stop();
    // The stopped feed's reconnects are kept so that Snapshot's total keeps growing across feeds.
    reconnectsBefore += status.reconnects;
    status = Feed::Status{};
    // The feed is not destroyed here: ReapFeeds frees it once Finished() reports true.
    retiring.push_back(std::move(feed));
    ++generation;  // what the stopped feed still hands over is dropped
    ReapFeeds(held);
}

void Camera::ReapFeeds(Lock&) {
    // Drops finished feeds and, while any remain, rearms reapTimer. A timer error such as a
    // cancellation ends the cycle.
    retiring.erase(std::remove_if(retiring.begin(), retiring.end(),
                                  [](const std::unique_ptr<Feed>& f) { return f->Finished(); }),
                   retiring.end());
    if (retiring.empty()) return;
    reapTimer.expires_after(kReapEvery);
    reapTimer.async_wait([this](const boost::system::error_code& error) {
        if (error) return;
        Lock held(lock);
        ReapFeeds(held);
    });
}

void Camera::Deliver(std::uint64_t from, PicturePtr picture) {
    const std::lock_guard<std::mutex> hold(inboxLock);
    // A newer picture overwrites one not yet taken, and only the first one since the last
    // TakeInbox posts. Three pictures before TakeInbox runs make one post, and only the third is
    // delivered.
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
        // Cleared before the camera lock is taken, so a picture arriving from now on posts again.
        inboxPosted = false;
    }
    std::vector<Answer> answers;
    // Held until the lock is let go: the last hold on a viewer that is
    // leaving must not end it under the lock.
    std::vector<std::shared_ptr<PictureViewer>> offered;
    {
        Lock held(lock);
        // The inbox may be empty, hold a picture from an older feed, or arrive after Stop.
        if (!picture || from != generation || stopped) return;
        latest = picture;
        latestGeneration = generation;
        ++pictures;
        // arrivals is a ring of its size, and arrivalCount counts every picture. Picture 65
        // overwrites slot 0.
        arrivals[arrivalCount++ % arrivals.size()] = picture->Arrived();
        // The first picture marks the camera as streaming even if the feed's status has not said
        // so yet.
        if (status.state != Feed::State::Streaming) {
            status.state = Feed::State::Streaming;
            Say("streaming");
        }
        answers = TakeWaiters(held, picture, std::string());
        // Offered under the lock, so that every viewer gets the pictures in
        // their order: an offer is a post to the viewer's strand.
        offered.reserve(viewers.size());
        for (const auto& entry : viewers) {
            if (std::shared_ptr<PictureViewer> viewer = entry.second.lock()) {
                viewer->Offer(picture);
                offered.push_back(std::move(viewer));
            }
        }
    }
    for (Answer& a : answers) a.done(a.picture, a.reason);
}

void Camera::OnStatus(std::uint64_t from, const Feed::Status& changed) {
    std::vector<Answer> answers;
    {
        Lock held(lock);
        if (from != generation || stopped) return;
        const bool newState = changed.state != status.state;
        status = changed;
        // lastReason keeps the last non-empty reason across later statuses. A status with an
        // unchanged state only updates `status` and is not logged.
        if (!changed.reason.empty()) lastReason = changed.reason;
        if (!newState) return;
        if (changed.reason.empty())
            Say(StateName(changed.state));
        else
            Say(std::string(StateName(changed.state)) + ": " + mask.ForLog(changed.reason));
        // A camera that cannot be read as configured gives no picture soon.
        if (changed.state == Feed::State::Failed)
            answers = TakeWaiters(held, nullptr, "the camera failed: " + mask.ForViewer(changed.reason));
    }
    for (Answer& a : answers) a.done(a.picture, a.reason);
}

PicturePtr Camera::Watch(const std::shared_ptr<PictureViewer>& viewer) {
    Lock held(lock);
    // Keyed by address and held weakly, so the camera does not keep a viewer alive. A picture from
    // an earlier feed is not returned.
    viewers[viewer.get()] = viewer;
    Demanded(held);
    return HasFreshPicture() ? latest : nullptr;
}

void Camera::Unwatch(const PictureViewer& viewer) {
    Lock held(lock);
    // Unwatching an unknown viewer does nothing. Otherwise the linger is counted from now.
    if (viewers.erase(&viewer) == 0) return;
    lastDemand = Clock::now();
    ScheduleIdleCheck(held);
}

void Camera::WaitForPicture(PictureWait done) {
    PicturePtr picture;
    std::string reason;
    {
        Lock held(lock);
        if (stopped) {
            reason = "the relay is stopping";
        } else {
            Demanded(held);
            if (HasFreshPicture()) {
                picture = latest;
                // An answered request on an otherwise unwatched on-demand camera starts the linger
                // from now.
                ScheduleIdleCheck(held);
            } else {
                switch (status.state) {
                    case Feed::State::Connecting:
                    case Feed::State::Streaming: reason = "no picture from the camera yet"; break;
                    case Feed::State::Down: reason = "the camera is down: " + mask.ForViewer(status.reason); break;
                    case Feed::State::Failed: reason = "the camera failed: " + mask.ForViewer(status.reason); break;
                }
                // Only a camera that is just starting is waited for.
                if (settings.onDemand && status.state != Feed::State::Failed) {
                    waiters.push_back(Waiter{Clock::now() + options.firstPictureWait, std::move(done)});
                    ScheduleWaitTimer(held);
                    return;
                }
            }
        }
    }
    done(picture, reason);
}

void Camera::Demanded(Lock& held) {
    lastDemand = Clock::now();
    if (settings.onDemand) StartFeed(held);
}

void Camera::ScheduleIdleCheck(Lock&) {
    // Only an on-demand camera with no viewers and no waiters is checked. expires_at cancels a
    // pending wait, whose handler then sees an error and does nothing.
    if (!settings.onDemand || stopped || !viewers.empty() || !waiters.empty()) return;
    idleTimer.expires_at(lastDemand + options.linger);
    idleTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) OnIdleTimer();
    });
}

void Camera::OnIdleTimer() {
    Lock held(lock);
    if (stopped || !viewers.empty() || !waiters.empty() || !feed) return;
    // Demand that came after the timer was set pushes the check out to lastDemand plus linger.
    if (Clock::now() < lastDemand + options.linger) return ScheduleIdleCheck(held);
    Say("no viewer any more: the camera is no longer read");
    StopFeed(held);
}

void Camera::ScheduleWaitTimer(Lock&) {
    if (waiters.empty()) return;
    // The timer is set to the earliest deadline. Rearming cancels the previous wait.
    const auto first = std::min_element(waiters.begin(), waiters.end(), [](const Waiter& a, const Waiter& b) {
                           return a.deadline < b.deadline;
                       })->deadline;
    waitTimer.expires_at(first);
    waitTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error) OnWaitTimer();
    });
}

void Camera::OnWaitTimer() {
    std::vector<Answer> answers;
    {
        Lock held(lock);
        std::string reason = "no picture from the camera within " + Spoken(options.firstPictureWait);
        // Expired waiters get a null picture, and the down reason is appended when the camera is
        // down. The remaining waiters keep the timer armed.
        if (status.state == Feed::State::Down) reason += ": " + mask.ForViewer(status.reason);
        const auto now = Clock::now();
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (it->deadline <= now) {
                answers.push_back(Answer{std::move(it->done), nullptr, reason});
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
        ScheduleWaitTimer(held);
        ScheduleIdleCheck(held);
    }
    for (Answer& a : answers) a.done(a.picture, a.reason);
}

std::vector<Camera::Answer> Camera::TakeWaiters(Lock& held, const PicturePtr& picture, const std::string& reason) {
    std::vector<Answer> answers;
    if (waiters.empty()) return answers;
    // Every waiter gets the same picture and reason. lastDemand is set to now so that the linger
    // runs from the answer.
    for (Waiter& waiter : waiters) answers.push_back(Answer{std::move(waiter.done), picture, reason});
    waiters.clear();
    waitTimer.cancel();
    lastDemand = Clock::now();
    ScheduleIdleCheck(held);
    return answers;
}

Camera::Figures Camera::Snapshot() const {
    const std::lock_guard<std::mutex> hold(lock);
    Figures figures;
    figures.name = settings.name;
    figures.onDemand = settings.onDemand;
    figures.snapshot = settings.pollMs > 0;
    // A camera with no feed shows idle if it is on-demand and stopped if it is always-on.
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
    // At least two pictures over a non-zero span are needed, else the rate stays 0.
    if (recent >= 2 && now > first)
        figures.rate = static_cast<double>(recent - 1) / std::chrono::duration<double>(now - first).count();
    figures.reconnects = reconnectsBefore + status.reconnects;
    figures.viewers = viewers.size();
    figures.lastError = mask.ForViewer(lastReason);
    return figures;
}

void Camera::Say(const std::string& text) const {
    // Lines are prefixed with the camera's name. Nothing is said when no say callback was given.
    if (say) say(settings.name + ": " + text);
}
