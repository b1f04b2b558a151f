// Many viewers of one camera, from fake cameras in the test process: the
// camera is read once for all of them; a slow viewer costs no one else a
// picture and never falls behind; viewers that come and go leave nothing
// behind; viewers stay through an outage; on-demand cameras run only while
// watched; and a stop ends every stream after its current picture.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "HttpClient.h"
#include "MultipartViewers.h"
#include "ProcessCounts.h"
#include "RelayFixture.h"

namespace {

using relaytest::FakeCameras;
using relaytest::Get;
using relaytest::RelayFixture;
using relaytest::TestOptions;
using testsupport::MultipartViewers;
using namespace std::chrono_literals;

const std::string kStream = "/cameras/front/stream.mjpg";

template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Pictures of random bytes, each of its own size.
std::vector<std::string> RandomPictures(std::size_t count, std::size_t size) {
    std::mt19937 random(7);
    std::vector<std::string> pictures;
    for (std::size_t k = 0; k < count; ++k) {
        std::string bytes(size + k, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        pictures.push_back(bytes);
    }
    return pictures;
}

TEST(RelayViewersTest, TwoHundredViewersShareOneReadingOfTheCamera) {
    const std::vector<std::string> frames = testsupport::DumpCameraFrames(CAMERA_SERVER, 25);
    const std::set<std::string> known(frames.begin(), frames.end());
    FakeCameras cameras;
    cameras.Play("front", frames, 25);
    RelayFixture relay(TestOptions({"front"}), cameras);
    MultipartViewers viewers(relay.port, kStream);
    for (int k = 0; k < 200; ++k) viewers.Add();
    ASSERT_TRUE(Eventually([&] { return Get(relay.port, "/status.json").body.find("\"viewers\":200") != std::string::npos; }));
    const std::uint64_t before = cameras.Published("front");
    std::vector<std::size_t> counted(200, 0);
    std::size_t unknown = 0;
    viewers.Run(2s, [&](const MultipartViewers::Part& part) {
        unknown += known.count(part.bytes) == 0;
        ++counted[part.viewer];
    });
    const std::uint64_t published = cameras.Published("front") - before;
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(cameras.Starts("front"), 1);
    for (std::size_t k = 0; k < 200; ++k) {
        EXPECT_EQ(viewers[k].failure, "") << "viewer " << k;
        // Each viewer gets every picture published meanwhile (one may be in
        // flight at either end).
        EXPECT_GE(counted[k] + 2, published) << "viewer " << k;
    }
}

TEST(RelayViewersTest, ASlowViewerCostsNoOneAPictureAndGetsRecentOnes) {
    FakeCameras cameras;
    cameras.Play("front", RandomPictures(8, 94 * 1024), 25);
    RelayFixture relay(TestOptions({"front"}), cameras);
    MultipartViewers viewers(relay.port, kStream);
    MultipartViewers::Settings slow;
    slow.receiveBuffer = 64 * 1024;
    slow.pause = 1s;
    const std::size_t slowViewer = viewers.Add(slow);
    for (int k = 0; k < 3; ++k) viewers.Add();
    ASSERT_TRUE(Eventually([&] { return Get(relay.port, "/status.json").body.find("\"viewers\":4") != std::string::npos; }));
    const std::uint64_t before = cameras.Published("front");
    std::vector<std::int64_t> slowDelays;
    viewers.Run(4s, [&](const MultipartViewers::Part& part) {
        if (part.viewer == slowViewer) slowDelays.push_back(part.delayUs);
    });
    const std::uint64_t published = cameras.Published("front") - before;
    for (std::size_t k = 0; k < viewers.Size(); ++k) EXPECT_EQ(viewers[k].failure, "") << "viewer " << k;
    for (std::size_t k = 1; k < viewers.Size(); ++k) EXPECT_GE(viewers[k].parts + 2, published) << "viewer " << k;
    // One picture a second, each taken about a second after it was sent:
    // the newest when it had taken the one before, never an older one. (A
    // receive buffer that holds a whole picture and more would keep one
    // picture there while the next waits in the kernel: two seconds old.)
    EXPECT_GE(slowDelays.size(), 3u);
    EXPECT_LE(slowDelays.size(), 6u);
    for (const std::int64_t delay : slowDelays) EXPECT_LT(delay, 1'500'000) << "microseconds";
}

TEST(RelayViewersTest, ViewersComingAndGoingLeaveNothingBehind) {
    FakeCameras cameras;
    cameras.Play("front", RandomPictures(4, 20000), 50);
    RelayFixture relay(TestOptions({"front"}), cameras);
    // A first round, so that whatever the relay keeps for good is there.
    {
        MultipartViewers first(relay.port, kStream);
        first.Add();
        first.Run(2s, {}, [&] { return first[0].parts > 0; });
    }
    ASSERT_TRUE(Eventually([&] { return relay.server.OpenSessions() == 0; }));
    const std::size_t descriptors = testsupport::OpenDescriptors();
    for (int round = 0; round < 30; ++round) {
        MultipartViewers viewers(relay.port, kStream);
        for (int k = 0; k < 10; ++k) viewers.Add();
        // Half leave after a picture, the others while a picture is on its way.
        viewers.Run(2s, {}, [&] {
            for (std::size_t k = 0; k < viewers.Size(); ++k)
                if (viewers[k].parts == 0 && viewers[k].bytes < 30000) return false;
            return true;
        });
        // And one that leaves before its request is whole.
        relaytest::HttpConnection half(relay.port);
        half.Send("GET /cameras/front/stream.mjpg HTTP/1.1\r\nHo");
    }
    EXPECT_TRUE(Eventually([&] { return relay.server.OpenSessions() == 0; })) << relay.server.OpenSessions();
    EXPECT_EQ(testsupport::OpenDescriptors(), descriptors);
    EXPECT_NE(Get(relay.port, "/status.json").body.find("\"viewers\":0"), std::string::npos);
    EXPECT_EQ(cameras.Starts("front"), 1);
}

TEST(RelayViewersTest, ViewersStayThroughAnOutageAndGetPicturesAgain) {
    FakeCameras cameras;
    cameras.Play("front", RandomPictures(4, 5000), 25);
    RelayFixture relay(TestOptions({"front"}), cameras);
    MultipartViewers viewers(relay.port, kStream);
    viewers.Add();
    viewers.Add();
    viewers.Run(3s, {}, [&] { return viewers[0].parts >= 3 && viewers[1].parts >= 3; });
    cameras.Out("front", "connection refused");
    ASSERT_TRUE(Eventually([&] { return Get(relay.port, "/status.json").body.find("\"state\":\"down\",\"down\":true") != std::string::npos; }));
    const auto latest = Get(relay.port, "/cameras/front/latest.jpg");
    EXPECT_EQ(latest.status, 200);  // the last picture it had
    viewers.Run(1s);
    const std::size_t during = viewers[0].parts;
    cameras.Resume("front");
    viewers.Run(3s, {}, [&] { return viewers[0].parts >= during + 5 && viewers[1].parts >= during + 5; });
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_FALSE(viewers[k].closed) << "viewer " << k;
        EXPECT_GE(viewers[k].parts, during + 5) << "viewer " << k;
    }
    const std::string status = Get(relay.port, "/status.json").body;
    EXPECT_NE(status.find("\"state\":\"streaming\",\"down\":false"), std::string::npos) << status;
    EXPECT_NE(status.find("\"last_error\":\"connection refused\""), std::string::npos) << status;
}

TEST(RelayViewersTest, AnOnDemandCameraIsReadOnlyWhileWatched) {
    FakeCameras cameras;
    cameras.Play("front", RandomPictures(4, 5000), 25);
    cameras.Play("dark", {}, 0);  // starts, but sends nothing
    RelayFixture relay(TestOptions({"front", "dark"}, true), cameras);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cameras.Starts("front"), 0);
    EXPECT_NE(Get(relay.port, "/status.json").body.find("\"state\":\"idle\""), std::string::npos);

    // The latest picture starts it and waits for its first picture.
    const auto latest = Get(relay.port, "/cameras/front/latest.jpg");
    EXPECT_EQ(latest.status, 200);
    EXPECT_EQ(cameras.Running("front"), 1);
    // Read on for the linger time after, then no more.
    EXPECT_TRUE(Eventually([&] { return cameras.Running("front") == 0; }));

    // A stream viewer keeps it read as long as it watches.
    {
        MultipartViewers viewers(relay.port, kStream);
        viewers.Add();
        viewers.Run(1s);  // longer than the linger time
        EXPECT_GE(viewers[0].parts, 10u);
        EXPECT_EQ(cameras.Running("front"), 1);
        EXPECT_EQ(cameras.Starts("front"), 2);
    }
    EXPECT_TRUE(Eventually([&] { return cameras.Running("front") == 0; }));
    EXPECT_NE(Get(relay.port, "/status.json").body.find("{\"name\":\"front\",\"state\":\"idle\""), std::string::npos);

    // A camera that gives no picture: 503 after the wait, with the reason.
    const auto start = std::chrono::steady_clock::now();
    const auto none = Get(relay.port, "/cameras/dark/latest.jpg");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, "no picture from the camera within 1500 ms\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST(RelayViewersTest, AStopEndsEveryStreamAfterItsCurrentPicture) {
    FakeCameras cameras;
    cameras.Play("front", RandomPictures(2, 2 * 1024 * 1024), 10);
    RelayOptions options = TestOptions({"front"});
    options.stopTimeout = 10s;
    RelayFixture relay(options, cameras);
    MultipartViewers viewers(relay.port, kStream);
    MultipartViewers::Settings slow;
    slow.receiveBuffer = 64 * 1024;
    slow.pause = 100ms;
    viewers.Add(slow);
    viewers.Add();
    // Stopped while the slow viewer is in the middle of a picture.
    viewers.Run(3s, {}, [&] { return viewers[0].parts >= 1 && viewers[0].inBody; });
    ASSERT_TRUE(viewers[0].inBody);
    std::thread stop([&] { relay.Stop(); });
    viewers.Run(8s, {}, [&] { return viewers[0].closed && viewers[1].closed; });
    stop.join();
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(viewers[k].closed) << "viewer " << k;
        EXPECT_TRUE(viewers[k].ended) << "viewer " << k << ": no close delimiter";
        EXPECT_FALSE(viewers[k].inBody) << "viewer " << k << ": a picture was cut";
        EXPECT_EQ(viewers[k].failure, "") << "viewer " << k;
    }
}

}  // namespace
