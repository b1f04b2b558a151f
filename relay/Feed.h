#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CameraSettings.h"
#include "Picture.h"

// The camera side of the relay, behind a seam: a feed reads one camera on a
// thread of its own from the moment it is made and hands over every picture
// and every change of its state through the callbacks, which it calls from
// that thread. CameraFeed reads through the reading interface; the tests
// have feeds of their own.
class Feed {
public:
    enum class State {
        Connecting,  // opening the camera; no picture yet
        Streaming,   // pictures come
        Down,        // the camera failed; the feed is connecting again
        Failed,      // the camera cannot be read as configured (a bad URL, refused credentials...)
    };

    struct Status {
        State state = State::Connecting;
        std::string reason;          // why it is down or failed (may name the camera's address)
        std::uint64_t reconnects = 0;  // how often it has connected again so far
    };

    struct Callbacks {
        std::function<void(PicturePtr)> picture;
        std::function<void(const Status&)> status;
    };

    virtual ~Feed() = default;  // stops the feed and waits for its thread

    // Asks the feed to stop and returns at once; no callback comes after the
    // feed has finished (Finished).
    virtual void Stop() = 0;
    virtual bool Finished() const = 0;
};

// Makes and starts the feed of one camera.
using FeedFactory = std::function<std::unique_ptr<Feed>(const CameraSettings&, Feed::Callbacks)>;
