// What the relay serves of a camera, from fake cameras in the test process:
// its stream byte for byte to curl and ffmpeg, each part framed with its
// length and stamp; its latest picture; the status and the page; and none
// of the camera's secrets in any of it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "HttpClient.h"
#include "RelayFixture.h"
#include "RunProcess.h"
#include "StreamParts.h"
#include "TempDir.h"

namespace {

using relaytest::FakeCameras;
using relaytest::Get;
using relaytest::RelayFixture;
using relaytest::TestOptions;

std::vector<std::string> Frames(int count) { return testsupport::DumpCameraFrames(CAMERA_SERVER, count); }

// Waits up to two seconds for the condition.
template <class Condition>
bool Eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(RelayStreamTest, CurlAndFfmpegGetEveryPictureByteForByte) {
    const std::vector<std::string> frames = Frames(25);
    FakeCameras cameras;
    cameras.Play("front", frames, 25);
    RelayFixture relay(TestOptions({"front"}), cameras);
    const std::string url = relay.Url("/cameras/front/stream.mjpg");
    testsupport::TempDir dir;

    const auto curl = testsupport::RunProcess(
        {NILO_CURL, "-sS", "-N", "--max-time", "1.5", "-D", dir / "header", "-o", dir / "stream", url}, dir.path);
    ASSERT_TRUE(curl.finished);
    EXPECT_EQ(curl.exitCode, 28) << curl.err;  // ended by its own time limit, the stream still going
    const std::string header = testsupport::readFile(dir / "header");
    EXPECT_NE(header.find("\r\nContent-Type: multipart/x-mixed-replace;boundary=nilo-relay-picture\r\n"),
              std::string::npos)
        << header;
    std::string framing;
    const auto parts = relaytest::CutParts(testsupport::readFile(dir / "stream"), Picture::kBoundary, framing);
    EXPECT_EQ(framing, "");
    EXPECT_GE(parts.size(), 20u);
    std::vector<std::string> pictures;
    for (const auto& part : parts) {
        EXPECT_NE(part.header.find("\r\nContent-Type: image/jpeg\r\n"), std::string::npos) << part.header;
        EXPECT_NE(part.header.find("\r\nX-Sent-Monotonic-Us: "), std::string::npos) << part.header;
        pictures.push_back(part.bytes);
    }
    relaytest::ExpectConsecutiveFrames(pictures, frames);

    const auto ffmpeg = testsupport::RunProcess({NILO_FFMPEG, "-v", "error", "-i", url, "-frames:v", "12", "-c",
                                                 "copy", "-f", "image2", dir / "frame%02d.jpg"},
                                                dir.path);
    ASSERT_TRUE(ffmpeg.finished);
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.err;
    std::vector<std::string> saved;
    for (int k = 1; k <= 12; ++k) {
        const std::string name = std::string(k < 10 ? "frame0" : "frame") + std::to_string(k) + ".jpg";
        saved.push_back(testsupport::readFile(dir / name));
    }
    relaytest::ExpectConsecutiveFrames(saved, frames);
}

TEST(RelayStreamTest, LatestPictureStatusAndPage) {
    FakeCameras cameras;
    cameras.Play("front", {}, 0);  // a picture only when the test pushes one
    RelayFixture relay(TestOptions({"front", "back"}), cameras);
    ASSERT_TRUE(Eventually([&] { return cameras.Running("front") == 1; }));

    const auto none = Get(relay.port, "/cameras/front/latest.jpg");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, "no picture from the camera yet\n");

    const std::string picture = Frames(1)[0];
    ASSERT_TRUE(cameras.Push("front", picture));
    relaytest::HttpAnswer latest;
    ASSERT_TRUE(Eventually([&] { return (latest = Get(relay.port, "/cameras/front/latest.jpg")).status == 200; }));
    EXPECT_TRUE(latest.body == picture);
    EXPECT_EQ(latest.Field("Content-Type"), "image/jpeg");
    EXPECT_EQ(latest.Field("Cache-Control"), "no-store");
    EXPECT_NE(latest.Field("X-Sent-Monotonic-Us"), "");

    const auto status = Get(relay.port, "/status.json");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.Field("Content-Type"), "application/json");
    EXPECT_NE(status.body.find("{\"name\":\"front\",\"state\":\"streaming\",\"down\":false,\"on_demand\":false,"
                               "\"snapshot\":false,\"pictures\":1,"),
              std::string::npos)
        << status.body;
    EXPECT_NE(status.body.find("{\"name\":\"back\",\"state\":\"connecting\""), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("\"viewers\":0,\"last_error\":\"\"}"), std::string::npos) << status.body;

    const auto page = Get(relay.port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Field("Content-Security-Policy").rfind("default-src 'none'; script-src 'sha256-", 0), 0u);
    EXPECT_NE(page.body.find("<figure id=\"camera-front\" class=\"streaming\""), std::string::npos);
    EXPECT_NE(page.body.find("src=\"/cameras/back/latest.jpg\""), std::string::npos);
    // Nothing from elsewhere: no address with a scheme or a host.
    for (const char* elsewhere : {"http:", "https:", "\"//", "'//", "url("})
        EXPECT_EQ(page.body.find(elsewhere), std::string::npos) << elsewhere;

    EXPECT_EQ(Get(relay.port, "/cameras/side/stream.mjpg").status, 404);
    EXPECT_EQ(Get(relay.port, "/cameras/front/").status, 404);
    EXPECT_EQ(Get(relay.port, "/cameras/front/stream.mjpg/x").status, 404);
    relaytest::HttpConnection post(relay.port);
    post.Send("POST /status.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const auto refused = post.Read();
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.Field("Allow"), "GET");
}

TEST(RelayStreamTest, NoCameraSecretReachesAViewer) {
    RelayOptions options = TestOptions({"front"});
    options.cameras[0].url = "http://admin:pa55word@10.1.2.3/video.mjpg";
    options.cameras[0].user = "operator7";
    options.cameras[0].password = "s3cret-Pw";
    FakeCameras cameras;
    cameras.Play("front", {}, 0);
    RelayFixture relay(options, cameras);
    ASSERT_TRUE(Eventually([&] { return cameras.Running("front") == 1; }));
    std::string fingerprint;
    for (int k = 0; k < 32; ++k) fingerprint += std::string(k > 0 ? ":" : "") + "7D";
    cameras.Out("front", "cannot read http://admin:pa55word@10.1.2.3/video.mjpg as operator7 with s3cret-Pw: "
                         "refused; the certificate's SHA-256 fingerprint " + fingerprint);
    ASSERT_TRUE(Eventually([&] { return Get(relay.port, "/status.json").body.find("\"down\"") != std::string::npos; }));

    std::vector<std::string> seen;
    for (const char* path : {"/status.json", "/", "/cameras/front/latest.jpg"}) {
        const auto answer = Get(relay.port, path);
        seen.push_back(answer.header + answer.body);
    }
    relaytest::HttpConnection stream(relay.port);
    stream.Send("GET /cameras/front/stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n");
    seen.push_back(stream.Read(300).header);
    EXPECT_NE(seen[0].find("\"last_error\":\"cannot read http://***@10.1.2.3/video.mjpg as *** with ***: refused; "
                           "the certificate's SHA-256 fingerprint (a certificate fingerprint)\""),
              std::string::npos)
        << seen[0];
    for (const std::string& text : seen)
        for (const std::string& secret : {std::string("pa55word"), std::string("admin"), std::string("operator7"),
                                          std::string("s3cret-Pw"), fingerprint})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    // The operator's log keeps the fingerprint (to pin it), not the credentials.
    std::string log;
    for (const std::string& line : relay.Messages()) log += line + "\n";
    EXPECT_NE(log.find(fingerprint), std::string::npos) << log;
    for (const char* secret : {"pa55word", "operator7", "s3cret-Pw"})
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
