// nilo-relay's page in a real browser (headless Chromium, Debian's
// package): it shows the camera's picture changing, every camera's state
// and figures, and says that a camera is down while the others go on. Skipped,
// with the reason, where Chromium is not installed or cannot start.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RelayProcess.h"
#include "RunProcess.h"
#include "ServerProcess.h"
#include "TempDir.h"

namespace {

using relaytest::RelayProcess;

// Chromium as this machine runs it: no sandbox (it runs as root here), no
// GPU, nothing fetched of its own, a new empty profile each time.
testsupport::ProcessResult Chromium(const std::string& profile, std::vector<std::string> arguments) {
    std::vector<std::string> command = {NILO_CHROMIUM,
                                        "--headless",
                                        "--no-sandbox",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--user-data-dir=" + profile};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Run in the folder that holds the profile (Chromium makes the profile).
    return testsupport::RunProcess(command, profile.substr(0, profile.rfind('/')), {}, 60);
}

// The front camera's picture in a screenshot: the page's first figure, at
// the size the window gives it, in grey levels.
std::string PictureOf(const std::string& screenshot, const std::string& folder) {
    const auto crop = testsupport::RunProcess({NILO_FFMPEG, "-v", "error", "-i", screenshot, "-vf",
                                               "crop=290:220:40:100", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                              folder);
    EXPECT_EQ(crop.exitCode, 0) << crop.err;
    return crop.out;
}

TEST(RelayBrowserTest, ThePageShowsTheCamerasLiveAndOneThatIsDown) {
    const std::string chromium = NILO_CHROMIUM;
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (tools/install-deps.sh --browser installs it)";
    testsupport::TempDir dir;
    const auto probe = Chromium(dir / "probe", {"--dump-dom", "about:blank"});
    if (!probe.finished || probe.exitCode != 0 || probe.out.find("<html") == std::string::npos)
        GTEST_SKIP() << "chromium cannot start here (exit code " << probe.exitCode
                     << "): " << probe.err.substr(0, 2000);

    testsupport::ChildProcess camera({CAMERA_SERVER, "--port", "0", "--exit-after", "60"});
    const std::string line = camera.firstLine();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    // Nothing listens on the port of the camera that is down.
    const int deadPort = testsupport::ServerProcess::FreePort();
    RelayProcess relay({NILO_RELAY, "--listen", "127.0.0.1:0", "--camera",
                        "front=http://127.0.0.1:" + line.substr(13) + "/camera.mjpg", "--camera",
                        "gone=http://127.0.0.1:" + std::to_string(deadPort) + "/camera.mjpg"});
    ASSERT_NE(relay.port, 0) << relay.Errors();
    const std::string page = "http://127.0.0.1:" + std::to_string(relay.port) + "/";

    // The page with its script run for a few seconds of the browser's
    // clock: two screenshots, and the page as it is then between them.
    const std::vector<std::string> shot = {"--window-size=1100,800", "--virtual-time-budget=3000"};
    auto first = shot;
    first.insert(first.end(), {"--screenshot=" + (dir / "first.png"), page});
    ASSERT_EQ(Chromium(dir / "first", first).exitCode, 0);
    const auto dom = Chromium(dir / "dom", {"--virtual-time-budget=3000", "--dump-dom", page});
    ASSERT_EQ(dom.exitCode, 0) << dom.err;
    auto second = shot;
    second.insert(second.end(), {"--screenshot=" + (dir / "second.png"), page});
    ASSERT_EQ(Chromium(dir / "second", second).exitCode, 0);

    // The picture changed between the shots, and is a picture, not a blank.
    const std::string before = PictureOf(dir / "first.png", dir.path);
    const std::string after = PictureOf(dir / "second.png", dir.path);
    ASSERT_EQ(before.size(), 290u * 220u);
    EXPECT_NE(before, after);
    EXPECT_GT(std::set<char>(before.begin(), before.end()).size(), 8u);

    // The script fetched the pictures (blob: addresses) and the figures.
    const std::string& html = dom.out;
    const std::size_t gone = html.find("<figure id=\"camera-gone\"");
    ASSERT_NE(gone, std::string::npos) << html;
    const std::string front = html.substr(0, gone);
    const std::string down = html.substr(gone);
    EXPECT_NE(front.find("<figure id=\"camera-front\" class=\"streaming\""), std::string::npos) << front;
    EXPECT_NE(front.find("<img alt=\"front\" src=\"blob:http://127.0.0.1:"), std::string::npos) << front;
    EXPECT_EQ(front.find("<dd class=\"pictures\">0</dd>"), std::string::npos) << front;
    EXPECT_NE(front.find(" /s</dd>"), std::string::npos) << front;
    EXPECT_NE(down.find("class=\"down\""), std::string::npos) << down;
    EXPECT_NE(down.find("<span class=\"state\">DOWN</span>"), std::string::npos) << down;
    EXPECT_NE(down.find("<div class=\"banner\">DOWN: connection refused by 127.0.0.1:"), std::string::npos) << down;
    EXPECT_NE(down.find("<dd class=\"pictures\">0</dd>"), std::string::npos) << down;
}

}  // namespace
