// nilo-grab against the bundled camera server in each of its stream forms,
// protected by Basic and Digest; piped into ffmpeg; reading nginx; and
// through a camera that goes away and comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "ChildProcess.h"
#include "GrabRun.h"
#include "NginxConfig.h"
#include "RunProcess.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestPKI.h"

namespace {

using grabtest::GrabRun;
using grabtest::LastLine;
using grabtest::RunGrab;
using testsupport::ChildProcess;

// The pictures the camera server serves, in order. Saved files and streams are compared against
// these.
std::vector<std::string> DumpedFrames(int count) { return testsupport::DumpCameraFrames(CAMERA_SERVER, count); }

// Concatenates the first count parts. count must not exceed parts.size().
std::string Joined(const std::vector<std::string>& parts, size_t count) {
    std::string all;
    for (size_t k = 0; k < count; ++k) all += parts[k];
    return all;
}

// camera_server on a port (0: a free one); it ends itself after a minute.
class Camera {
public:
    // Starts camera_server and waits for its first line, "listening on <port>", which gives the
    // real port when 0 let the server choose. Any other first line throws with what the server
    // said.
    explicit Camera(std::vector<std::string> options, int port = 0) {
        std::vector<std::string> command = {CAMERA_SERVER, "--port", std::to_string(port), "--exit-after", "60"};
        command.insert(command.end(), options.begin(), options.end());
        process = std::make_unique<ChildProcess>(command);
        const std::string line = process->firstLine();
        if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("camera_server said: " + line);
        // 13 is the length of "listening on ".
        this->port = std::stoi(line.substr(13));
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/camera.mjpg"; }

    // Owned through a pointer. The restart test resets the whole Camera to take the server away.
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

// The credentials a protected camera demands. The runs pass the user with -u and the password
// through NILO_PASSWORD.
const std::vector<std::string> kProtected = {"--user", "demo-user", "--password", "demo-password"};

struct StreamForm {
    const char* name;
    std::vector<std::string> options;
};

// Lets gtest print a form by its name in failure messages rather than as bytes.
void PrintTo(const StreamForm& form, std::ostream* out) { *out << form.name; }

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each form is a set of camera_server options. AllAtOnce combines the four framing variations, and
// the Digest stale case adds --auth-close and --auth-stale.
const StreamForm kForms[] = {
    {"Plain", {}},
    {"Chunked", {"--chunked"}},
    {"NoPartLength", {"--no-part-length"}},
    {"QuotedBoundary", {"--quoted-boundary"}},
    {"BoundaryDashes", {"--boundary-dashes"}},
    {"AllAtOnce", {"--chunked", "--no-part-length", "--quoted-boundary", "--boundary-dashes"}},
    {"Digest", With(kProtected, {"--auth", "digest"})},
    {"Basic", With(kProtected, {"--auth", "basic"})},
    {"DigestStaleAfterClose", With(kProtected, {"--auth", "digest", "--auth-close", "--auth-stale"})},
};

class GrabCameraFormsTest : public testing::TestWithParam<StreamForm> {};

// Each form is recorded twice. One run saves a file per picture, which must equal the file set
// built from the dumped frames. The other writes one stream to standard output with "-o -", which
// must equal the frames joined in order.
TEST_P(GrabCameraFormsTest, SavesThePicturesAsServedAsFilesAndAsOneStream) {
    constexpr int kCount = 6;
    const std::vector<std::string> frames = DumpedFrames(kCount);
    Camera camera(GetParam().options);
    const std::vector<std::string> login = {"-u", "demo-user"};
    const std::vector<std::string> environment = {"NILO_PASSWORD=demo-password"};

    const GrabRun files = RunGrab(With({camera.Url(), "-n", std::to_string(kCount)}, login), environment);
    ASSERT_TRUE(files.process.finished);
    EXPECT_EQ(files.process.exitCode, 0) << files.process.err;
    EXPECT_EQ(files.files, grabtest::PartFiles(frames));

    const GrabRun stream = RunGrab(With({camera.Url(), "-n", std::to_string(kCount), "-o", "-"}, login), environment);
    ASSERT_TRUE(stream.process.finished);
    EXPECT_EQ(stream.process.exitCode, 0) << stream.process.err;
    // A plain equality check, so that a mismatch prints only the size and not the picture bytes.
    EXPECT_TRUE(stream.process.out == Joined(frames, kCount)) << stream.process.out.size() << " bytes";
}

// Names each instance after its form, for example Forms/GrabCameraFormsTest.Chunked/…, rather than
// by index.
INSTANTIATE_TEST_SUITE_P(Forms, GrabCameraFormsTest, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<StreamForm>& info) { return std::string(info.param.name); });

// With both schemes, a refused login ends the run with exit code 1, puts the server's 401 and its
// meaning on the last line of standard error, and leaves no files.
TEST(GrabCameraTest, AWrongPasswordFailsWithTheReason) {
    for (const char* scheme : {"basic", "digest"}) {
        SCOPED_TRACE(scheme);
        Camera camera(With(kProtected, {"--auth", scheme}));
        const GrabRun run = RunGrab({camera.Url(), "-u", "demo-user", "-n", "3"}, {"NILO_PASSWORD=not-the-password"});
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 1);
        EXPECT_EQ(LastLine(run.process.err), "nilo-grab: cannot open " + camera.Url() +
                                                 ": 401 Unauthorized: the server refused the user and password");
        EXPECT_TRUE(run.files.empty());
    }
}

// The pictures piped into a video encoder make a video of exactly that many
// frames.
TEST(GrabCameraTest, PipedIntoFfmpegMakesAVideoOfEveryPicture) {
    constexpr int kCount = 12;
    Camera camera({});
    testsupport::TempDir dir;
    const std::string video = dir / "camera.avi";
    // The paths are single-quoted for the shell. -q keeps standard error quiet, and ffmpeg copies
    // the MJPEG pictures into the AVI without re-encoding them, so ffprobe can count one frame per
    // picture.
    const std::string pipeline = "'" NILO_GRAB "' '" + camera.Url() + "' -n " + std::to_string(kCount) +
                                 " -q -o - | '" NILO_FFMPEG "' -v error -f mjpeg -i - -c copy -y '" + video + "'";
    const auto encode = testsupport::RunProcess({"/bin/sh", "-c", pipeline}, dir.path);
    ASSERT_TRUE(encode.finished);
    ASSERT_EQ(encode.exitCode, 0) << encode.err;
    const auto probe = testsupport::RunProcess({NILO_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video},
                                               dir.path);
    ASSERT_TRUE(probe.finished);
    // ffprobe's CSV output is the frame count followed by a newline.
    EXPECT_EQ(probe.out, std::to_string(kCount) + "\n") << probe.err;
}

// The camera stops mid-run and comes back on the same port a few seconds
// later: the run goes on, and the pictures are numbered without a gap or a
// repeat, each of them whole. Every new stream starts again at the camera's
// first picture. Its parts carry no length: the one the camera was sending
// when it went ends at no delimiter, and must not count.
TEST(GrabCameraTest, RecordsThroughACameraRestart) {
    constexpr size_t kCount = 40;
    const std::vector<std::string> frames = DumpedFrames(kCount);
    const std::vector<std::string> form = {"--no-part-length"};
    // Held through a pointer so it can be reset and recreated on the same port while the run goes
    // on.
    auto camera = std::make_unique<Camera>(form);
    const int port = camera->port;
    const std::string url = camera->Url();
    testsupport::TempDir dir;
    // The run goes on a separate thread because the test has to restart the camera while it is
    // recording.
    auto run = std::async(std::launch::async, [&] {
        return RunGrab({url, "--reconnect", "-n", std::to_string(kCount), "--dir", dir.path});
    });
    // Some pictures first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Counts the finished pictures. Names ending in other extensions, such as a temp file being
    // written, are not counted.
    auto saved = [&] {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) n += entry.path().extension() == ".jpg";
        return n;
    };
    while (saved() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // At least 8 pictures must be saved within 10 s before the camera is stopped.
    ASSERT_GE(saved(), 8u);
    camera.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    camera = std::make_unique<Camera>(form, port);

    const GrabRun result = run.get();
    ASSERT_TRUE(result.process.finished);
    EXPECT_EQ(result.process.exitCode, 0) << result.process.err;
    // The camera is away for a while: why is said (once for attempts that
    // fail alike), and its return.
    EXPECT_NE(result.process.err.find("nilo-grab: connection refused by 127.0.0.1:" + std::to_string(port) +
                                      "; connecting again\n"),
              std::string::npos)
        << result.process.err;
    EXPECT_NE(result.process.err.find("nilo-grab: connected again\n"), std::string::npos) << result.process.err;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.push_back(entry.path().filename());
    // Exactly kCount files remain, so the cut-off part left neither an extra file nor a temp file.
    ASSERT_EQ(names.size(), kCount);
    // Pictures 0 .. a-1 of the first stream, then 0 .. kCount-a-1 of the second.
    std::vector<std::string> saved_;
    for (size_t k = 1; k <= kCount; ++k) {
        std::string digits = std::to_string(k);
        // Pads to the six digits of the default name, so 7 becomes part-000007.jpg.
        digits.insert(0, 6 - digits.size(), '0');
        saved_.push_back(testsupport::readFile(dir / ("part-" + digits + ".jpg")));
    }
    // first counts the leading files that match the camera's pictures in order. After it,
    // numbering restarts at the camera's first picture: if 15 matched, part-000016 must equal
    // frames[0].
    size_t first = 0;
    while (first < kCount && saved_[first] == frames[first]) ++first;
    EXPECT_GE(first, 8u);
    for (size_t k = first; k < kCount; ++k) EXPECT_TRUE(saved_[k] == frames[k - first]) << "part " << k + 1;
}

// Counts a file's MJPEG frames with ffprobe. It returns -1 if the probe did not finish or failed,
// so the caller's greater-than-zero check catches a segment that does not play.
int Frames(const std::string& file, const std::string& folder) {
    const auto probe = testsupport::RunProcess({NILO_FFPROBE, "-v", "error", "-count_frames", "-show_entries",
                                                "stream=nb_read_frames", "-of", "csv=p=0", "-f", "mjpeg", file},
                                               folder);
    return probe.finished && probe.exitCode == 0 ? std::stoi(probe.out) : -1;
}

// Segments of a second: each plays as MJPEG, together they hold every
// picture saved, none is left half written, and the status file says so.
TEST(GrabCameraTest, SegmentsHoldEveryPictureAndPlay) {
    // 3.5 s in one-second segments should give at least four segments. The summary line starts
    // with the part count, which stoi reads.
    Camera camera({});
    const GrabRun run = RunGrab(
        {camera.Url(), "--seconds", "3.5", "--segment", "1s", "-o", "seg/{seq}.{ext}", "--status", "status.json"});
    ASSERT_TRUE(run.process.finished);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.err;
    const std::string summary = LastLine(run.process.err);
    const int parts = std::stoi(summary);
    EXPECT_GE(parts, 25) << summary;
    testsupport::TempDir dir;
    int frames = 0;
    int segments = 0;
    for (const auto& [name, bytes] : run.files) {
        if (name == "status.json") continue;
        EXPECT_EQ(name.substr(name.size() - 6), ".mjpeg") << name;
        // Each segment is written to the same scratch file in turn and probed there.
        testsupport::writeFile(dir / "segment.mjpeg", bytes);
        const int count = Frames("segment.mjpeg", dir.path);
        EXPECT_GT(count, 0) << name;
        frames += count;
        ++segments;
    }
    EXPECT_GE(segments, 4);
    // The frames of all segments together must equal the parts counted, so no picture is lost or
    // split between segments.
    EXPECT_EQ(frames, parts);
    ASSERT_EQ(run.files.count("status.json"), 1u);
    EXPECT_NE(run.files.at("status.json").find("\"state\": \"done\", \"parts\": " + std::to_string(parts) + ","),
              std::string::npos)
        << run.files.at("status.json");
}

// --fps and --max-size on a camera of 25 pictures a second: at most 5 a
// second saved, and the folder within its size and one picture.
TEST(GrabCameraTest, FewerPicturesAndAFolderOfBoundedSize) {
    Camera camera({});
    // At 5 per second for 2 s the bounds are loose (5 to 11), allowing for the step timing at the
    // start and end of the run.
    const GrabRun fps = RunGrab({camera.Url(), "--seconds", "2", "--fps", "5", "--name", "%H/{seq}.{ext}", "-q"});
    ASSERT_TRUE(fps.process.finished);
    EXPECT_EQ(fps.process.exitCode, 0) << fps.process.err;
    EXPECT_GE(fps.files.size(), 5u);
    EXPECT_LE(fps.files.size(), 11u);

    const GrabRun bounded = RunGrab({camera.Url(), "-n", "40", "--max-size", "20K", "--name", "{seq}.{ext}", "-q"});
    ASSERT_TRUE(bounded.process.finished);
    EXPECT_EQ(bounded.process.exitCode, 0) << bounded.process.err;
    std::size_t total = 0;
    std::size_t largest = 0;
    for (const auto& [name, bytes] : bounded.files) {
        total += bytes.size();
        largest = std::max(largest, bytes.size());
    }
    // The folder may go over 20 KiB by up to one picture, and must not fall more than two pictures
    // below it.
    EXPECT_LE(total, 20 * 1024 + largest);
    EXPECT_GT(total, 20 * 1024 - 2 * largest);
    // Retention removes the oldest files, so the 40th picture is still there.
    EXPECT_EQ(bounded.files.count("000040.jpg"), 1u);  // the newest stay
}

// A plain body from a real server, as it came: into one stream, and as a file.
TEST(GrabCameraTest, APlainBodyFromNginxArrivesByteIdentical) {
    const char* nginx = "/usr/sbin/nginx";
    ASSERT_TRUE(std::filesystem::exists(nginx)) << "nginx is not installed (tools/install-deps.sh installs it)";
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "tmp");
    // 3 MiB plus 17 bytes from a fixed seed, so the content is the same on every run and is not a
    // whole number of buffers.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(11);
    for (char& c : content) c = static_cast<char>(random());
    testsupport::writeFile(dir / "www/file.bin", content);
    int port = 0;
    // ServerProcess calls the lambda with a candidate port. The lambda writes a config for that
    // port and returns nginx's command line, and port keeps the last candidate for the URL.
    testsupport::ServerProcess server(
        [&](int candidate) {
            port = candidate;
            std::ofstream conf(dir / "nginx.conf");
            conf << testsupport::NginxConfigStart(dir.path) << "  server {\n    listen 127.0.0.1:" << port
                 << ";\n    root " << dir.path << "/www;\n  }\n}\n";
            return std::vector<std::string>{
                nginx, "-p", dir.path + "/", "-e", dir / "error.log", "-c", dir / "nginx.conf"};
        },
        dir / "output.log");
    ASSERT_TRUE(server.Running()) << server.Failure();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";

    const GrabRun stream = RunGrab({url, "-o", "-"});
    ASSERT_TRUE(stream.process.finished);
    EXPECT_EQ(stream.process.exitCode, 0) << stream.process.err;
    EXPECT_TRUE(stream.process.out == content) << stream.process.out.size() << " of " << content.size() << " bytes";

    const GrabRun file = RunGrab({url});
    ASSERT_TRUE(file.process.finished);
    EXPECT_EQ(file.process.exitCode, 0) << file.process.err;
    ASSERT_EQ(file.files.size(), 1u);
    // A plain body saved as a file gets the .bin extension and the first sequence number.
    EXPECT_TRUE(file.files.count("part-000001.bin") == 1 && file.files.at("part-000001.bin") == content);
}

}  // namespace

namespace {

// An https camera: refused with its fingerprint until it is trusted, by
// --ca-file or --pin for the run, or by NILO_CA_FILE and NILO_TLS_PIN; a
// variable still counts where the options give nothing of its kind.
TEST(GrabCameraTest, AnHttpsCameraOnceTrusted) {
    const testsupport::TestPKI& pki = testsupport::TestPKI::Get();
    Camera signed_({"--tls-cert", pki.Certificate("good"), "--tls-key", pki.Key("good")});
    Camera own({"--tls-cert", pki.Certificate("camera"), "--tls-key", pki.Key("camera")});
    // Url always builds an http address, so the TLS cases build their https address here.
    const auto https = [](const Camera& camera) {
        return "https://127.0.0.1:" + std::to_string(camera.port) + "/camera.mjpg";
    };
    // A pin is host:port=fingerprint, here for the camera with its own certificate.
    const std::string pin = "127.0.0.1:" + std::to_string(own.port) + "=" + pki.Fingerprint("camera");
    // The last two cases show that an option of one kind (pin or CA file) does not stop the
    // environment variable of the other kind from counting.
    const struct {
        const char* name;
        const Camera& camera;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        bool trusted;
    } cases[] = {
        {"Untrusted", signed_, {}, {}, false},
        {"CaFile", signed_, {"--ca-file", pki.CA()}, {}, true},
        {"CaFileVariable", signed_, {}, {"NILO_CA_FILE=" + pki.CA()}, true},
        {"Pin", own, {"--pin", pin}, {}, true},
        {"PinVariable", own, {}, {"NILO_TLS_PIN=" + pin}, true},
        {"PinOfAnotherWithTheCaVariable",
         signed_,
         {"--pin", pki.Fingerprint("self")},
         {"NILO_CA_FILE=" + pki.CA()},
         true},
        {"CaFileWithThePinVariable", own, {"--ca-file", pki.CA()}, {"NILO_TLS_PIN=" + pin}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GrabRun run = RunGrab(With({https(c.camera), "-n", "3", "-q"}, c.options), c.environment);
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, c.trusted ? 0 : 1) << run.process.err;
        EXPECT_EQ(run.files.size(), c.trusted ? 3u : 0u);
        if (!c.trusted) {
            // The refusal names the reason and the certificate's SHA-256 fingerprint, so the user
            // can pin it.
            const std::string refusal = "not trusted: untrusted issuer; SHA-256 fingerprint " + pki.Fingerprint("good");
            EXPECT_NE(LastLine(run.process.err).find(refusal), std::string::npos) << run.process.err;
        }
    }
}

}  // namespace
