// nilo-relay as a program, reading the bundled camera server through the
// reading interface: the pictures reach curl, ffmpeg and nilo itself byte
// for byte, a stream camera and a snapshot camera alike; 200 viewers make
// one connection to the camera; viewers stay through a camera restart; an
// on-demand camera is connected only while watched; SIGTERM ends every
// stream properly with exit 0; and the command line refuses what it must.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "ChildProcess.h"
#include "HttpClient.h"
#include "MultipartViewers.h"
#include "RelayProcess.h"
#include "RunProcess.h"
#include "StreamParts.h"
#include "TempDir.h"
#include "nilo_read.h"

namespace {

using relaytest::ConnectionsTo;
using relaytest::Get;
using relaytest::RelayProcess;
using testsupport::MultipartViewers;
using namespace std::chrono_literals;

constexpr int kLoop = 25;  // the camera shows pictures 0..24 over and over
const std::string kBoundary = "nilo-relay-picture";

std::vector<std::string> Frames() { return testsupport::DumpCameraFrames(CAMERA_SERVER, kLoop); }

// camera_server on a port (0: a free one), its pictures looping; it ends
// itself after a minute.
class Camera {
public:
    explicit Camera(int port = 0, std::vector<std::string> options = {}) {
        std::vector<std::string> command = {CAMERA_SERVER, "--port", std::to_string(port), "--exit-after", "60",
                                            "--repeat", std::to_string(kLoop), "--stamp"};
        command.insert(command.end(), options.begin(), options.end());
        process = std::make_unique<testsupport::ChildProcess>(command);
        const std::string line = process->firstLine();
        if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("camera_server said: " + line);
        this->port = std::stoi(line.substr(13));
    }
    std::string Url(const std::string& path = "/camera.mjpg") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    std::unique_ptr<testsupport::ChildProcess> process;
    int port = 0;
};

std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {NILO_RELAY, "--listen", "127.0.0.1:0"});
    auto relay = std::make_unique<RelayProcess>(arguments);
    if (relay->port == 0) ADD_FAILURE() << "nilo-relay did not listen: " << relay->firstLine << relay->Errors();
    return relay;
}

std::string Url(const RelayProcess& relay, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(relay.port) + path;
}

template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Pictures read through the reading interface, as another program would.
std::vector<std::string> ReadWithNilo(const std::string& url, std::size_t count) {
    std::vector<std::string> pictures;
    nilo_source* source = nullptr;
    int status = nilo_open(url.c_str(), nullptr, &source);
    nilo_part part{};
    while (status == NILO_OK && pictures.size() < count && (status = nilo_next(source, &part)) == NILO_OK)
        pictures.emplace_back(reinterpret_cast<const char*>(part.data), part.size);
    EXPECT_EQ(status, NILO_OK) << nilo_reason(source);
    nilo_close(source);
    return pictures;
}

TEST(RelayCameraTest, CurlFfmpegAndNiloGetTheCamerasPicturesByteForByte) {
    const std::vector<std::string> frames = Frames();
    Camera camera;
    auto relay = StartRelay({"--camera", "front=" + camera.Url(), "--snapshot", "still=" + camera.Url("/snapshot.jpg"),
                             "--poll", "200"});
    ASSERT_NE(relay->port, 0);
    const std::string stream = Url(*relay, "/cameras/front/stream.mjpg");
    testsupport::TempDir dir;

    const auto curl = testsupport::RunProcess({NILO_CURL, "-sS", "-N", "--max-time", "1.5", "-o", dir / "stream", stream},
                                              dir.path);
    EXPECT_EQ(curl.exitCode, 28) << curl.err;
    std::string framing;
    std::vector<std::string> pictures;
    for (const auto& part : relaytest::CutParts(testsupport::readFile(dir / "stream"), kBoundary, framing)) {
        EXPECT_NE(part.header.find("\r\nX-Sent-Monotonic-Us: "), std::string::npos) << "the camera's stamp";
        pictures.push_back(part.bytes);
    }
    EXPECT_EQ(framing, "");
    EXPECT_GE(pictures.size(), 20u);
    relaytest::ExpectConsecutiveFrames(pictures, frames);

    const auto ffmpeg = testsupport::RunProcess(
        {NILO_FFMPEG, "-v", "error", "-i", stream, "-frames:v", "10", "-c", "copy", "-f", "image2", dir / "f%02d.jpg"},
        dir.path);
    ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.err;
    pictures.clear();
    for (int k = 1; k <= 10; ++k)
        pictures.push_back(testsupport::readFile(dir / ((k < 10 ? "f0" : "f") + std::to_string(k) + ".jpg")));
    relaytest::ExpectConsecutiveFrames(pictures, frames);

    relaytest::ExpectConsecutiveFrames(ReadWithNilo(stream, 10), frames);

    // The snapshot camera, polled five times a second, is a stream too.
    relaytest::ExpectConsecutiveFrames(ReadWithNilo(Url(*relay, "/cameras/still/stream.mjpg"), 6), frames);
}

TEST(RelayCameraTest, TwoHundredViewersAreOneConnectionToTheCamera) {
    const std::vector<std::string> frames = Frames();
    Camera camera;
    auto relay = StartRelay({"--camera", "front=" + camera.Url()});
    ASSERT_NE(relay->port, 0);
    MultipartViewers viewers(relay->port, "/cameras/front/stream.mjpg");
    for (int k = 0; k < 200; ++k) viewers.Add();
    std::size_t wrong = 0;
    viewers.Run(2s, [&](const MultipartViewers::Part& part) {
        wrong += std::find(frames.begin(), frames.end(), part.bytes) == frames.end();
    });
    EXPECT_EQ(ConnectionsTo(camera.port), 1);
    EXPECT_EQ(wrong, 0u);
    for (std::size_t k = 0; k < viewers.Size(); ++k) {
        EXPECT_EQ(viewers[k].failure, "") << "viewer " << k;
        EXPECT_GE(viewers[k].parts, 40u) << "viewer " << k;  // 25 a second
    }
    EXPECT_NE(Get(relay->port, "/status.json").body.find("\"viewers\":200"), std::string::npos);
}

TEST(RelayCameraTest, ViewersStayThroughACameraRestart) {
    auto camera = std::make_unique<Camera>();
    const int port = camera->port;
    auto relay = StartRelay({"--camera", "front=" + camera->Url()});
    ASSERT_NE(relay->port, 0);
    MultipartViewers viewers(relay->port, "/cameras/front/stream.mjpg");
    viewers.Add();
    viewers.Add();
    viewers.Run(3s, {}, [&] { return viewers[0].parts >= 5 && viewers[1].parts >= 5; });
    camera.reset();
    EXPECT_TRUE(Eventually([&] {
        return Get(relay->port, "/status.json").body.find("\"state\":\"down\",\"down\":true") != std::string::npos;
    })) << Get(relay->port, "/status.json").body;
    viewers.Run(500ms);
    const std::size_t before = viewers[0].parts;
    camera = std::make_unique<Camera>(port);
    viewers.Run(5s, {}, [&] { return viewers[0].parts >= before + 10 && viewers[1].parts >= before + 10; });
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_FALSE(viewers[k].closed) << "viewer " << k;
        EXPECT_GE(viewers[k].parts, before + 10) << "viewer " << k;
    }
    const std::string status = Get(relay->port, "/status.json").body;
    EXPECT_NE(status.find("\"state\":\"streaming\""), std::string::npos) << status;
    EXPECT_EQ(status.find("\"reconnects\":0"), std::string::npos) << status;
}

TEST(RelayCameraTest, AnOnDemandCameraIsConnectedOnlyWhileWatched) {
    Camera camera;
    auto relay = StartRelay({"--camera", "front=" + camera.Url(), "--on-demand", "--linger", "0.5"});
    ASSERT_NE(relay->port, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ConnectionsTo(camera.port), 0);
    {
        MultipartViewers viewers(relay->port, "/cameras/front/stream.mjpg");
        viewers.Add();
        viewers.Run(3s, {}, [&] { return viewers[0].parts >= 5; });
        EXPECT_GE(viewers[0].parts, 5u);
        EXPECT_EQ(ConnectionsTo(camera.port), 1);
    }
    EXPECT_TRUE(Eventually([&] { return ConnectionsTo(camera.port) == 0; }, 3000ms));
    // The latest picture starts it too, and waits for its first picture.
    const auto latest = Get(relay->port, "/cameras/front/latest.jpg");
    EXPECT_EQ(latest.status, 200);
    EXPECT_EQ(latest.body.compare(0, 2, "\xff\xd8"), 0);
    EXPECT_TRUE(Eventually([&] { return ConnectionsTo(camera.port) == 0; }, 3000ms));
}

TEST(RelayCameraTest, SigtermEndsEveryStreamAfterItsPictureAndExitsZero) {
    Camera camera;
    auto relay = StartRelay({"--camera", "front=" + camera.Url()});
    ASSERT_NE(relay->port, 0);
    MultipartViewers viewers(relay->port, "/cameras/front/stream.mjpg");
    for (int k = 0; k < 3; ++k) viewers.Add();
    viewers.Run(2s, {}, [&] { return viewers[2].parts >= 3; });
    relay->Signal(SIGTERM);
    viewers.Run(3s, {}, [&] { return viewers[0].closed && viewers[1].closed && viewers[2].closed; });
    EXPECT_EQ(relay->Wait(5), 0) << relay->Errors();
    for (std::size_t k = 0; k < viewers.Size(); ++k) {
        EXPECT_TRUE(viewers[k].ended) << "viewer " << k << ": no close delimiter";
        EXPECT_FALSE(viewers[k].inBody) << "viewer " << k << ": a picture was cut";
    }
}

// The cameras of a configuration file, the same tables as nilo-grab's:
// their keys for reading a camera taken (every, fps), those for saving
// pictures passed over; a wrong one refused with file, line and key.
TEST(RelayCameraTest, CamerasFromAConfigurationFile) {
    Camera camera;
    testsupport::TempDir dir;
    const std::string config = dir.path + "/cameras.toml";
    testsupport::writeFile(config, "[cameras.front]\nurl = \"" + camera.Url() + "\"\nfps = 5\ndir = \"/ignored\"\n\n"
                                   "[cameras.yard]\nurl = \"" + camera.Url("/snapshot.jpg") + "\"\nevery = \"0.5s\"\n");
    auto relay = StartRelay({"--config", config});
    ASSERT_NE(relay->port, 0);
    // Both cameras are read: the snapshot one on its clock, the stream one
    // no faster than its fps.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] {
        const std::string status = Get(relay->port, "/status.json").body;
        return status.find("\"name\":\"front\",\"state\":\"streaming\"") != std::string::npos &&
               status.find("\"name\":\"yard\",\"state\":\"streaming\"") != std::string::npos;
    })) << Get(relay->port, "/status.json").body;
    MultipartViewers viewers(relay->port, "/cameras/front/stream.mjpg");
    viewers.Add();
    viewers.Run(2s, {}, [] { return false; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(viewers[0].parts, 3u);
    EXPECT_LE(viewers[0].parts, static_cast<std::size_t>(5 * seconds) + 2) << "at most 5 pictures a second";

    testsupport::writeFile(config, "[cameras.front]\nurl = \"" + camera.Url() + "\"\nfps = \"fast\"\n");
    const auto refused = testsupport::RunProcess({NILO_RELAY, "--config", config}, dir.path, {}, 10);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err.rfind("nilo-relay: " + config + ":3: cameras.front.fps: ", 0), 0u) << refused.err;
}

struct Refusal {
    const char* name;
    std::vector<std::string> arguments;  // after nilo-relay
    const char* message;                 // the line on standard error
    int exitCode;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class RelayCommandLineTest : public testing::TestWithParam<Refusal> {};

TEST_P(RelayCommandLineTest, RefusesWithOneLineAndItsExitCode) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "password", "secret\n");
    std::vector<std::string> arguments = {NILO_RELAY};
    for (std::string a : GetParam().arguments) {
        const std::size_t at = a.find("DIR");
        if (at != std::string::npos) a.replace(at, 3, dir.path);
        arguments.push_back(a);
    }
    const auto run = testsupport::RunProcess(arguments, dir.path, {}, 10);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, GetParam().exitCode);
    std::string message = GetParam().message;
    if (message.find("DIR") != std::string::npos) message.replace(message.find("DIR"), 3, dir.path);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), message) << run.err;
    EXPECT_EQ(run.out, "");
}

const Refusal kRefusals[] = {
    {"AnyAddressWithoutLogin", {"--listen", "0.0.0.0:0", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: listening on 0.0.0.0:0, which is not loopback, needs --viewer-user with --viewer-password-file "
     "(or --no-auth, to let anyone who reaches it watch)",
     2},
    {"AnotherAddressWithoutLogin", {"--listen", "[::]:0", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: listening on [::]:0, which is not loopback, needs --viewer-user with --viewer-password-file "
     "(or --no-auth, to let anyone who reaches it watch)",
     2},
    {"UserWithoutPasswordFile", {"--viewer-user", "u", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: --viewer-user requires --viewer-password-file", 2},
    {"PasswordOnTheCommandLine", {"--viewer-password", "secret", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: a password on the command line is visible to other users: use --viewer-password-file", 2},
    {"NoCamera", {}, "nilo-relay: no camera: name one with --camera NAME=URL", 2},
    {"BadName", {"--camera", "a/b=http://127.0.0.1:9/"},
     "nilo-relay: a camera's name is 1 to 64 letters, digits, '.', '_' or '-', not \"a/b\"", 2},
    {"TwoOfAName", {"--camera", "a=http://127.0.0.1:9/", "--snapshot", "a=http://127.0.0.1:9/s.jpg"},
     "nilo-relay: two cameras are named a", 2},
    {"HostName", {"--listen", "localhost:8090", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: --listen needs ADDRESS:PORT with a numeric address (127.0.0.1:8090, [::1]:8090), not "
     "\"localhost:8090\"",
     2},
    {"UnreadableCertificate",
     {"--tls-cert", "DIR/none.pem", "--tls-key", "DIR/none.key", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: cannot use the TLS certificate DIR/none.pem: No such file or directory", 1},
    {"NotAPemFile",
     {"--tls-cert", "DIR/password", "--tls-key", "DIR/password", "--camera", "a=http://127.0.0.1:9/"},
     "nilo-relay: cannot use the TLS certificate DIR/password: no start line", 1},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RelayCommandLineTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
