// The reading interface against the bundled camera server: its pictures as
// it made them in each stream form, a restart of the camera read through
// with reconnect, and its snapshot URL polled.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "CameraProcess.h"
#include "ReadTestSupport.h"

namespace {

using readtest::ReadParts;
using readtest::Source;
using testsupport::CameraProcess;

const std::vector<std::string>& Frames() {
    static const std::vector<std::string> frames = testsupport::DumpCameraFrames(CAMERA_SERVER, 12);
    return frames;
}

// Each stream form gives the pictures byte for byte, as the camera made them.
TEST(ReadCameraTest, EveryStreamFormGivesThePicturesAsMade) {
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"--chunked", "--no-part-length"},
        {"--empty-parts", "--no-first-delimiter"},
        {"--quoted-boundary", "--boundary-dashes", "--stamp"},
        {"--user", "viewer", "--password", "secret", "--auth", "digest"},
    };
    for (const auto& form : forms) {
        std::vector<std::string> options = form;
        options.insert(options.end(), {"--fps", "0", "--frames", "12"});
        CameraProcess camera(CAMERA_SERVER, options);
        Source source(camera.Url(), {{"user", "viewer"}, {"password", "secret"}});
        const readtest::Read read = ReadParts(source.get());
        SCOPED_TRACE(testing::PrintToString(form));
        EXPECT_EQ(read.parts, Frames());
        EXPECT_EQ(read.last, NILO_FINISHED) << read.reason;
    }
}

// A camera that dies and comes back: with reconnect the source waits
// through the outage and goes on, seq without a repeat.
TEST(ReadCameraTest, ReconnectReadsThroughACameraRestart) {
    auto camera = std::make_unique<CameraProcess>(CAMERA_SERVER, std::vector<std::string>{"--fps", "50"});
    const int port = camera->Port();
    Source source(camera->Url(), {{"reconnect", "1"}, {"read-timeout", "10000"}});
    readtest::Read before = ReadParts(source.get(), 5);
    ASSERT_EQ(before.parts.size(), 5u) << before.reason;
    camera->Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    camera = std::make_unique<CameraProcess>(CAMERA_SERVER, std::vector<std::string>{"--fps", "50"}, port);
    readtest::Read after = ReadParts(source.get(), 5);
    ASSERT_EQ(after.parts.size(), 5u) << after.reason;
    EXPECT_GE(nilo_reconnects(source.get()), 1u);
    // Parts that were on their way when the camera died may be among the
    // first; what follows is the new camera's stream from its first picture.
    EXPECT_GT(after.seqs.front(), before.seqs.back());
    for (size_t k = 1; k < after.seqs.size(); ++k) EXPECT_EQ(after.seqs[k], after.seqs[k - 1] + 1);
    EXPECT_NE(std::find(after.parts.begin(), after.parts.end(), Frames()[0]), after.parts.end());
}

// The snapshot URL polled on the clock: one picture per tick, each the
// camera's next.
TEST(ReadCameraTest, PollsTheSnapshotURL) {
    CameraProcess camera(CAMERA_SERVER, {});
    Source source(camera.Url("/snapshot.jpg"), {{"poll", "100"}});
    const readtest::Read read = ReadParts(source.get(), 3);
    ASSERT_EQ(read.parts.size(), 3u) << read.reason;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(read.parts[k], Frames()[k]) << k;
    EXPECT_EQ(read.types[0], "image/jpeg");
}

}  // namespace
