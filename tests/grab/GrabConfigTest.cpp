// Many cameras of a configuration file in one nilo-grab: three cameras each
// through a restart of its own, and a reload on SIGHUP that adds one camera
// and removes another while the third goes on untouched (a file that no
// longer reads changes nothing).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "CameraProcess.h"
#include "GrabChild.h"
#include "GrabRun.h"
#include "TempDir.h"
#include "TimeScale.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CameraProcess;

// The pictures in a camera's folder, by name.
std::vector<std::string> Pictures(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".jpg") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Table(const std::string& name, const std::string& url, const std::string& dir) {
    return "[cameras." + name + "]\nurl = \"" + url + "\"\ndir = \"" + dir + "\"\nname = \"{camera}/{seq}.{ext}\"\n" +
           "reconnect = true\n\n";
}

// Three cameras, each killed once mid-run and started again on its port:
// every camera's folder ends with the pictures asked for, numbered without
// a gap, each whole and as its camera served it.
TEST(GrabConfigTest, ThreeCamerasThroughARestartEach) {
    constexpr std::size_t kCount = 50;
    const std::vector<std::string> frames = testsupport::DumpCameraFrames(CAMERA_SERVER, kCount);
    std::vector<std::unique_ptr<CameraProcess>> cameras;
    std::vector<int> ports;
    testsupport::TempDir folder;
    std::string config;
    const std::vector<std::string> names = {"front", "back", "yard"};
    for (const std::string& name : names) {
        cameras.push_back(std::make_unique<CameraProcess>(CAMERA_SERVER, std::vector<std::string>{}));
        ports.push_back(cameras.back()->Port());
        config += Table(name, cameras.back()->Url(), folder.path);
    }
    testsupport::writeFile(folder / "cameras.toml", config);
    auto run = std::async(std::launch::async, [&] {
        return grabtest::RunGrab({"--config", folder / "cameras.toml", "-n", std::to_string(kCount)});
    });
    for (std::size_t k = 0; k < names.size(); ++k) {
        ASSERT_TRUE(grabtest::Eventually([&] { return Pictures(folder / names[k]).size() >= 5; })) << names[k];
        cameras[k].reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cameras[k] = std::make_unique<CameraProcess>(CAMERA_SERVER, std::vector<std::string>{}, ports[k]);
    }
    const grabtest::GrabRun result = run.get();
    ASSERT_TRUE(result.process.finished);
    EXPECT_EQ(result.process.exitCode, 0) << result.process.err;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::vector<std::string> saved = Pictures(folder / name);
        ASSERT_EQ(saved.size(), kCount);
        // One stream's first pictures, then the next stream's from its first.
        std::size_t first = 0;
        while (first < kCount && testsupport::readFile(folder / name + "/" + saved[first]) == frames[first]) ++first;
        EXPECT_GE(first, 5u);
        for (std::size_t k = first; k < kCount; ++k)
            EXPECT_TRUE(testsupport::readFile(folder / name + "/" + saved[k]) == frames[k - first]) << saved[k];
        EXPECT_NE(result.process.err.find("nilo-grab: " + name + ": connected again\n"), std::string::npos)
            << result.process.err;
        EXPECT_NE(result.process.err.find(name + ": " + std::to_string(kCount) + " parts,"), std::string::npos)
            << result.process.err;
    }
}

// SIGHUP: a file with a mistake changes nothing; then a file that drops
// camera b and adds camera c stops b and starts c, and a goes on in the
// same stream (its numbering never starts again, which would clash).
TEST(GrabConfigTest, AReloadAddsAndRemovesCamerasAndLeavesTheOthers) {
    CameraProcess camera(CAMERA_SERVER, {});
    testsupport::TempDir folder;
    const std::string rec = folder / "rec";
    const std::string file = folder / "cameras.toml";
    testsupport::writeFile(file, Table("a", camera.Url(), rec) + Table("b", camera.Url(), rec));
    grabtest::Running grab({"--config", file}, folder.path);
    const auto grows = [&](const std::string& name) {
        const std::size_t before = Pictures(rec + "/" + name).size();
        return grabtest::Eventually([&] { return Pictures(rec + "/" + name).size() >= before + 3; });
    };
    ASSERT_TRUE(grows("a") && grows("b")) << grab.Errors();

    testsupport::writeFile(file, Table("a", camera.Url(), rec) + "colour = \"red\"\n");
    grab.Signal(SIGHUP);
    ASSERT_TRUE(grabtest::Eventually([&] { return grab.Errors().find("was not reloaded") != std::string::npos; }))
        << grab.Errors();
    EXPECT_NE(grab.Errors().find("nilo-grab: " + file + ":7: cameras.a.colour: unknown key"), std::string::npos)
        << grab.Errors();
    EXPECT_TRUE(grows("a") && grows("b")) << grab.Errors();

    testsupport::writeFile(file, Table("a", camera.Url(), rec) + Table("c", camera.Url(), rec));
    grab.Signal(SIGHUP);
    ASSERT_TRUE(grows("c")) << grab.Errors();
    const std::size_t stopped = Pictures(rec + "/b").size();
    EXPECT_TRUE(grows("a"));
    EXPECT_EQ(Pictures(rec + "/b").size(), stopped);
    double seconds = 0;
    EXPECT_EQ(grab.Stop(SIGINT, seconds), 130);
    const std::string said = grab.Errors();
    EXPECT_NE(said.find("nilo-grab: b: stopped: no longer in " + file + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find("nilo-grab: c: started\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("nilo-grab: a: "), std::string::npos) << said;
    for (const std::string& name : Pictures(rec + "/a")) EXPECT_EQ(name.find('-'), std::string::npos) << name;
    for (const char* name : {"a", "b", "c"})
        for (const auto& entry : fs::directory_iterator(rec + "/" + std::string(name)))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

}  // namespace
