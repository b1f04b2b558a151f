// The status file: its JSON for what programs read, replaced whole at most
// once a second, and a failure to write it said once without ending the run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecorderFakes.h"
#include "StatusFile.h"
#include "TempDir.h"

namespace {

using grabtest::Moment;

TEST(StatusFileTest, Json) {
    StatusFile::Camera front;
    front.name = "front";
    front.state = "recording";
    front.parts = 1200;
    front.bytes = 98304000;
    front.lastPicture = Moment(-0.5);
    front.reconnects = 1;
    front.lastError = "the server answered \"HTTP/1.1 503\"\t\x01 caf\xc3\xa9 \xff.";
    StatusFile::Camera yard;
    yard.name = "yard";
    yard.state = "connecting";
    EXPECT_EQ(StatusFile::Json({front, yard}, Moment()),
              "{\"updated\": \"2024-03-05T07:08:09.045Z\", \"cameras\": {\n"
              "  \"front\": {\"state\": \"recording\", \"parts\": 1200, \"bytes\": 98304000, "
              "\"last_picture\": \"2024-03-05T07:08:08.545Z\", \"reconnects\": 1, "
              "\"last_error\": \"the server answered \\\"HTTP/1.1 503\\\"\\u0009\\u0001 caf\xc3\xa9 \\ufffd.\"},\n"
              "  \"yard\": {\"state\": \"connecting\", \"parts\": 0, \"bytes\": 0, \"last_picture\": null, "
              "\"reconnects\": 0, \"last_error\": null}\n"
              "}}\n");
}

TEST(StatusFileTest, ReplacedWholeAtMostOnceASecond) {
    testsupport::TempDir folder;
    grabtest::FakeClock clock;
    std::vector<std::string> said;
    StatusFile file(folder / "status.json", clock, [&](const std::string& text) { said.push_back(text); });
    StatusFile::Camera camera;
    camera.name = "camera";
    camera.state = "connecting";
    file.Update({camera});
    const std::string first = testsupport::readFile(folder / "status.json");
    EXPECT_NE(first.find("\"connecting\""), std::string::npos);
    camera.state = "recording";
    clock.Advance(0.9);
    file.Update({camera});
    EXPECT_EQ(testsupport::readFile(folder / "status.json"), first);
    file.Update({camera}, true);  // at once, as at the end of a run
    EXPECT_NE(testsupport::readFile(folder / "status.json").find("\"recording\""), std::string::npos);
    EXPECT_EQ(grabtest::FilesUnder(folder.path), std::vector<std::string>{"status.json"});

    // Where it cannot be written: said once, and the run goes on.
    StatusFile nowhere(folder / "missing/status.json", clock, [&](const std::string& text) { said.push_back(text); });
    nowhere.Update({camera});
    clock.Advance(1);
    nowhere.Update({camera});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("the status file is not written: cannot create ", 0), 0u) << said[0];
}

}  // namespace
