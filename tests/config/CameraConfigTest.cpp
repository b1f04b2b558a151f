// The camera tables of a configuration file: the command line's defaults
// under each table, the keys a program takes, and errors that name the
// file, the line and the key.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CameraConfig.h"
#include "TempDir.h"

namespace {

using Key = CameraConfig::Key;

// Only the program name is set, so the default accepted keys apply; the unknown-key message below
// lists every key these rules take.
CameraConfig::Rules Recorder() {
    CameraConfig::Rules rules;
    rules.program = "nilo-grab";
    return rules;
}

// A relay reads cameras but saves nothing: the recorder's keys are refused.
CameraConfig::Rules Relay() {
    // Accepting only kReadingKeys makes any other key an error that names this program, unless the
    // rules also list it as ignored.
    CameraConfig::Rules rules;
    rules.program = "nilo-relay";
    rules.accepted = CameraConfig::kReadingKeys;
    return rules;
}

// What a command line such as "--keep 7d --fps 5 --dir /rec" makes.
CameraConfig Defaults() {
    // Set returns an empty string on success and the error text otherwise; every value set here is
    // what a table falls back to when it does not name the key, e.g. yard's keep of 7d gives
    // 604800 seconds.
    CameraConfig defaults;
    EXPECT_EQ(defaults.Set(Key::Keep, "7d"), "");
    EXPECT_EQ(defaults.Set(Key::Fps, "5"), "");
    EXPECT_EQ(defaults.Set(Key::Dir, "/rec"), "");
    EXPECT_EQ(defaults.Set(Key::Header, "X-Site: north"), "");
    return defaults;
}

const char* const kTwoCameras = R"([cameras.front]
url = "http://192.168.1.64/video.mjpg"
user = "viewer"
password-file = "/etc/cam/front.pw"
pin = ["AA:BB", "CC:DD"]
ca-file = "/etc/cam/ca.pem"
header = "X-Token: abc"
name = "{camera}/%Y-%m-%d/%H%M%S-{seq}.{ext}"
keep = 36            # seconds, as a number
max-size = "50G"
min-free = 1048576
fps = 2.5
every = "2s"
reconnect = true
stall = "10"

[cameras.yard]
url = "https://10.0.0.7/cam"
output = "yard/%Y%m%d-%H%M.mjpeg"
segment = "10m"
)";

// Cameras come back in the order of their tables, each one starting from a copy of the defaults.
TEST(CameraConfigTest, EachTableOverTheDefaults) {
    const std::vector<CameraConfig> cameras = CameraConfig::Parse(kTwoCameras, "cams.toml", Defaults(), Recorder());
    ASSERT_EQ(cameras.size(), 2u);

    const CameraConfig& front = cameras[0];
    EXPECT_EQ(front.camera, "front");
    EXPECT_EQ(front.url, "http://192.168.1.64/video.mjpg");
    EXPECT_EQ(front.user, "viewer");
    EXPECT_EQ(front.passwordFile, "/etc/cam/front.pw");
    EXPECT_EQ(front.pins, (std::vector<std::string>{"AA:BB", "CC:DD"}));
    EXPECT_EQ(front.caFile, "/etc/cam/ca.pem");
    EXPECT_EQ(front.headers, std::vector<std::string>{"X-Token: abc"});  // replaces the default list
    EXPECT_EQ(front.dir, "/rec");
    EXPECT_EQ(front.name, "{camera}/%Y-%m-%d/%H%M%S-{seq}.{ext}");
    // A bare number for a duration counts as seconds.
    EXPECT_EQ(front.keep, 36);
    // G is 1024-based: 50 × 2^30 bytes.
    EXPECT_EQ(front.maxSize, 50ull << 30);
    EXPECT_EQ(front.minFree, 1048576u);
    EXPECT_EQ(front.fps, 2.5);
    EXPECT_EQ(front.every, 2);
    EXPECT_TRUE(front.reconnect);
    // A duration given as a string without a unit is also seconds.
    EXPECT_EQ(front.stall, 10);
    // Where gives "file:line: table.key" only for keys set in the file; dir came from the
    // defaults, so it has no place.
    EXPECT_EQ(front.Where(Key::Keep), "cams.toml:9: cameras.front.keep");
    EXPECT_EQ(front.Where(Key::Dir), "");

    const CameraConfig& yard = cameras[1];
    EXPECT_EQ(yard.camera, "yard");
    // Neither yard nor the defaults give a user, so the optional stays empty.
    EXPECT_FALSE(yard.user.has_value());
    EXPECT_EQ(yard.headers, std::vector<std::string>{"X-Site: north"});
    // 7d from the defaults is 7 × 86400 seconds; fps 5 and the header list also come from the
    // defaults.
    EXPECT_EQ(yard.keep, 7 * 86400);
    EXPECT_EQ(yard.fps, 5);
    EXPECT_EQ(yard.segment, 600);
    EXPECT_EQ(yard.output, "yard/%Y%m%d-%H%M.mjpeg");
    // With no value in the file or the defaults, reconnect is false.
    EXPECT_FALSE(yard.reconnect);
    EXPECT_EQ(yard.Where(Key::Segment), "cams.toml:20: cameras.yard.segment");
}

TEST(CameraConfigTest, WhatTheFileCannotSay) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[cameras.a]\nurl = \"http://x/\"\nfps = \"fast\"\n",
         "f.toml:3: cameras.a.fps: needs a number above 0, not \"fast\""},
        {"[cameras.a]\nurl = \"http://x/\"\nkeep = \"7 days\"\n",
         "f.toml:3: cameras.a.keep: needs a duration: a number with s, m, h or d (bare: seconds), not \"7 days\""},
        {"[cameras.a]\nurl = \"http://x/\"\nkeep = -3\n", "f.toml:3: cameras.a.keep: needs a duration above 0"},
        {"[cameras.a]\nurl = \"http://x/\"\nsegment = \"2d\"\n",
         "f.toml:3: cameras.a.segment: needs at most 1d: segments are cut within a day"},
        {"[cameras.a]\nurl = \"http://x/\"\nmax-size = -1\n",
         "f.toml:3: cameras.a.max-size: needs a size: a number with K, M or G (bare: bytes)"},
        {"[cameras.a]\nurl = \"http://x/\"\nmax-size = \"0\"\n", "f.toml:3: cameras.a.max-size: needs a size above 0"},
        {"[cameras.a]\nurl = \"http://x/\"\nreconnect = \"yes\"\n",
         "f.toml:3: cameras.a.reconnect: needs true or false"},
        {"[cameras.a]\nurl = \"http://x/\"\nuser = 7\n", "f.toml:3: cameras.a.user: needs a string"},
        {"[cameras.a]\nurl = \"http://x/\"\npin = [\"AA\", 3]\n",
         "f.toml:3: cameras.a.pin: needs a string or an array of strings"},
        // Neither a header's value nor a URL is repeated: they may hold secrets.
        {"[cameras.a]\nurl = \"http://x/\"\nheader = \"Authorization Bearer s3cret\"\n",
         "f.toml:3: cameras.a.header: needs \"Name: value\" lines"},
        {"[cameras.a]\nurl = \"ftp://u:s3cret@x/\"\n",
         "f.toml:2: cameras.a.url: needs an http://, https:// or file:// URL"},
        {"[cameras.a]\nurl = \"http://x/\"\ncolour = true\n",
         "f.toml:3: cameras.a.colour: unknown key (the keys: url, user, password-file, pin, ca-file, header, every, "
         "fps, reconnect, stall, dir, name, output, segment, keep, max-size, min-free)"},
        {"[cameras.a]\nuser = \"v\"\n", "f.toml:1: cameras.a: no url"},
        {"[cameras.\"front door\"]\nurl = \"http://x/\"\n",
         "f.toml:1: cameras.front door: a camera's name is letters, digits, '.', '-' and '_' (at most 64), not "
         "starting with '.'"},
        {"[cameras.\"..\"]\nurl = \"http://x/\"\n",
         "f.toml:1: cameras...: a camera's name is letters, digits, '.', '-' and '_' (at most 64), not starting with "
         "'.'"},
        {"cameras = 3\n", "f.toml:1: cameras: needs tables [cameras.NAME]"},
        {"[cameras]\na = 1\n", "f.toml:2: cameras.a: needs a table [cameras.a]"},
        {"[camera.a]\nurl = \"http://x/\"\n", "f.toml:1: camera: unknown key: the file holds [cameras.NAME] tables"},
        {"# nothing yet\n", "f.toml: no camera: the file needs a table [cameras.NAME] for each"},
        {"[cameras.a]\nurl = \"http://x/\"\nurl = \"http://y/\"\n", nullptr},  // the TOML reader's own words
        {"[cameras.a]\nurl = http://x/\n", nullptr},
    };
    // Parse returning at all is a failure: each text holds exactly one fault.
    for (const auto& c : cases) {
        try {
            CameraConfig::Parse(c.text, "f.toml", CameraConfig(), Recorder());
            ADD_FAILURE() << "taken: " << c.text;
        } catch (const CameraConfig::Error& e) {
            if (c.message != nullptr) {
                EXPECT_EQ(std::string(e.what()), c.message);
            } else {
                // The duplicate url and the unquoted value are refused by the TOML reader, whose
                // wording is not fixed here; only the file name and a line of 2 or later, where
                // each fault sits, are checked.
                EXPECT_EQ(e.File(), "f.toml");
                EXPECT_GE(e.Line(), 2) << e.what();
            }
        }
    }
}

TEST(CameraConfigTest, AProgramTakesItsOwnKeys) {
    const std::string text = "[cameras.a]\nurl = \"http://x/\"\nfps = 2\nkeep = \"1d\"\n";
    // Refused as not this program's...
    try {
        CameraConfig::Parse(text, "f.toml", CameraConfig(), Relay());
        ADD_FAILURE() << "keep taken by the relay";
    } catch (const CameraConfig::Error& e) {
        EXPECT_STREQ(e.what(), "f.toml:4: cameras.a.keep: not used by nilo-relay");
    }
    // ... or skipped without a word, as the caller chooses.
    CameraConfig::Rules quiet = Relay();
    // Listing the recording keys as ignored makes the parser skip keep silently while fps is still
    // taken.
    quiet.ignored = CameraConfig::kRecordingKeys;
    const std::vector<CameraConfig> cameras = CameraConfig::Parse(text, "f.toml", CameraConfig(), quiet);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].fps, 2);
    // The skipped key keeps the value of the empty CameraConfig passed as defaults, 0.
    EXPECT_EQ(cameras[0].keep, 0);

    // The caller's own check of a text value, with the place of the key.
    CameraConfig::Rules checked = Recorder();
    // checkText sees each text value with its key; a non-empty return becomes an error prefixed
    // with the key's place, and an empty one accepts the value.
    checked.checkText = [](Key key, const std::string& value) {
        return key == Key::Name && value.find("{seq}") == std::string::npos ? std::string("needs {seq}")
                                                                            : std::string();
    };
    try {
        CameraConfig::Parse("[cameras.a]\nurl = \"http://x/\"\nname = \"a.jpg\"\n", "f.toml", CameraConfig(), checked);
        ADD_FAILURE() << "name taken";
    } catch (const CameraConfig::Error& e) {
        EXPECT_STREQ(e.what(), "f.toml:3: cameras.a.name: needs {seq}");
    }
}

// Load reads the file and parses it like Parse; a file that cannot be read throws the same Error
// type as a bad text.
TEST(CameraConfigTest, LoadsAFile) {
    testsupport::TempDir folder;
    testsupport::writeFile(folder / "cams.toml", kTwoCameras);
    EXPECT_EQ(CameraConfig::Load(folder / "cams.toml", CameraConfig(), Recorder()).size(), 2u);
    EXPECT_THROW(CameraConfig::Load(folder / "missing.toml", CameraConfig(), Recorder()), CameraConfig::Error);
}

}  // namespace
