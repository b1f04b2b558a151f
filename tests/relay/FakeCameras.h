#pragma once

// Cameras for the relay's tests, behind the relay's Feed seam: each camera
// name has a state the test sets (the pictures it plays in a loop and how
// fast, whether it is out), and every feed the relay makes for it plays
// that on a thread of its own, as CameraFeed reads a real camera. The test
// also sees how often the relay started and stopped reading it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Feed.h"
#include "MultipartViewers.h"

namespace relaytest {

class FakeCameras {
public:
    struct CameraState {
        std::vector<std::string> pictures;
        double fps = 25;         // 0: only the pictures that Push hands over
        bool out = false;        // an outage: no pictures
        bool stamp = true;       // parts carry X-Sent-Monotonic-Us
        int starts = 0;          // feeds made
        int running = 0;         // feeds not yet stopped
        std::uint64_t published = 0;
        Feed::Callbacks* current = nullptr;  // the running feed's
    };

    FeedFactory Factory() {
        return [this](const CameraSettings& settings, Feed::Callbacks callbacks) -> std::unique_ptr<Feed> {
            return std::make_unique<FakeFeed>(*this, settings.name, std::move(callbacks));
        };
    }

    void Play(const std::string& name, std::vector<std::string> pictures, double fps) {
        const std::lock_guard<std::mutex> hold(lock);
        states[name].pictures = std::move(pictures);
        states[name].fps = fps;
        changed.notify_all();
    }
    void SetStamp(const std::string& name, bool stamp) {
        const std::lock_guard<std::mutex> hold(lock);
        states[name].stamp = stamp;
    }
    // An outage: pictures stop and the feed reports it down, with the reason;
    // Resume ends it.
    void Out(const std::string& name, const std::string& reason) {
        const std::lock_guard<std::mutex> hold(lock);
        CameraState& s = states[name];
        s.out = true;
        if (s.current != nullptr) s.current->status(Feed::Status{Feed::State::Down, reason, 1});
    }
    void Fail(const std::string& name, const std::string& reason) {
        const std::lock_guard<std::mutex> hold(lock);
        CameraState& s = states[name];
        s.out = true;
        if (s.current != nullptr) s.current->status(Feed::Status{Feed::State::Failed, reason, 0});
    }
    void Resume(const std::string& name) {
        const std::lock_guard<std::mutex> hold(lock);
        states[name].out = false;
        changed.notify_all();
    }
    // One picture now, from the running feed; false when none runs.
    bool Push(const std::string& name, const std::string& bytes) {
        const std::lock_guard<std::mutex> hold(lock);
        CameraState& s = states[name];
        if (s.current == nullptr) return false;
        s.current->picture(Make(s, bytes));
        return true;
    }
    int Starts(const std::string& name) {
        const std::lock_guard<std::mutex> hold(lock);
        return states[name].starts;
    }
    int Running(const std::string& name) {
        const std::lock_guard<std::mutex> hold(lock);
        return states[name].running;
    }
    std::uint64_t Published(const std::string& name) {
        const std::lock_guard<std::mutex> hold(lock);
        return states[name].published;
    }

private:
    class FakeFeed final : public Feed {
    public:
        FakeFeed(FakeCameras& cameras, std::string name, Callbacks callbacks)
            : cameras(cameras), name(std::move(name)), callbacks(std::move(callbacks)) {
            {
                const std::lock_guard<std::mutex> hold(cameras.lock);
                CameraState& s = cameras.states[this->name];
                ++s.starts;
                ++s.running;
                s.current = &this->callbacks;
            }
            thread = std::thread([this] { Play(); });
        }
        ~FakeFeed() override {
            Stop();
            thread.join();
        }
        void Stop() override {
            const std::lock_guard<std::mutex> hold(cameras.lock);
            if (stopping) return;
            stopping = true;
            CameraState& s = cameras.states[name];
            --s.running;
            if (s.current == &callbacks) s.current = nullptr;
            cameras.changed.notify_all();
        }
        bool Finished() const override { return finished.load(); }

    private:
        void Play() {
            std::unique_lock<std::mutex> hold(cameras.lock);
            callbacks.status(Feed::Status{Feed::State::Connecting, "", 0});
            std::size_t next = 0;
            auto due = std::chrono::steady_clock::now();
            while (!stopping) {
                CameraState& s = cameras.states[name];
                if (s.fps <= 0 || s.pictures.empty() || s.out) {
                    cameras.changed.wait_for(hold, std::chrono::milliseconds(20));
                    due = std::chrono::steady_clock::now();
                    continue;
                }
                if (cameras.changed.wait_until(hold, due, [this] { return stopping; })) break;
                callbacks.picture(cameras.Make(s, s.pictures[next++ % s.pictures.size()]));
                due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(1.0 / s.fps));
            }
            finished = true;
        }

        FakeCameras& cameras;
        const std::string name;
        Callbacks callbacks;
        bool stopping = false;  // under the cameras' lock
        std::atomic<bool> finished{false};
        std::thread thread;
    };

    PicturePtr Make(CameraState& s, const std::string& bytes) {
        ++s.published;
        const std::string stamp =
            s.stamp ? std::to_string(testsupport::MultipartViewers::MonotonicMicroseconds()) : std::string();
        return Picture::Make(bytes, "image/jpeg", stamp, s.published);
    }

    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, CameraState> states;
};

}  // namespace relaytest
