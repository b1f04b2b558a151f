// README's two examples of the reading interface: the README shows them as
// they are in example/, and, built, they read the bundled camera.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "CameraProcess.h"
#include "RunProcess.h"
#include "TempDir.h"

namespace {

using testsupport::CameraProcess;
using testsupport::readFile;
using testsupport::RunProcess;
using testsupport::TempDir;

TEST(ReadExampleTest, TheReadmeShowsTheExamplesAsTheyAre) {
    const std::string readme = readFile(SOURCE_DIR "/README.md");
    for (const char* file : {"/example/read_camera.c", "/example/read_camera.cpp"}) {
        const std::string code = readFile(std::string(SOURCE_DIR) + file);
        ASSERT_FALSE(code.empty()) << file;
        EXPECT_NE(readme.find("\n" + code + "```\n"), std::string::npos) << file << " is not in README.md as it is";
    }
}

TEST(ReadExampleTest, TheExamplesReadTheCamera) {
    CameraProcess camera(CAMERA_SERVER, {"--fps", "100"});
    TempDir dir;
    for (const char* program : {READ_CAMERA, READ_CAMERA_CPP}) {
        SCOPED_TRACE(program);
        const auto run = RunProcess({program, camera.Url()}, dir.path);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(std::regex_match(run.out, std::regex("(picture [0-9]+: [0-9]+ bytes (at [0-9.]+|of image/jpeg)\n){10}")))
            << run.out;
    }
    // A camera that is not there: one line with the reason, exit code 1.
    const auto refused = RunProcess({READ_CAMERA, "http://127.0.0.1:1/camera.mjpg"}, dir.path);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "NILO_E_CONNECT: connection refused by 127.0.0.1:1\n");
}

}  // namespace
