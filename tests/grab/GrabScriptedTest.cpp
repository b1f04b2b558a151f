// nilo-grab as a process against scripted loopback servers: what it saves,
// what it writes to standard output, how it fails, and the stall limit.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "GrabRun.h"
#include "ScriptedServer.h"
#include "TimeScale.h"

namespace {

using grabtest::GrabRun;
using grabtest::kCloseDelimiter;
using grabtest::kMultipartHeader;
using grabtest::LastLine;
using grabtest::Part;
using grabtest::RunGrab;
using Script = ScriptedServer::Script;

std::string Url(const ScriptedServer& server, const std::string& path = "/cam") {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// Parts whose first bytes name their kind, with bytes that a text-mode
// stream would change (line ends, Ctrl-Z, zero bytes).
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\r\n\n\x1a", 5) + "png";
const std::string kBinary = std::string("hello\r\nworld\n\0\x1a", 15);
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, '\n') + "\xff\xd9";

// Three whole parts, then one that announces 100 bytes and breaks off
// after 50.
Script ThreeWholeAndOneCut() {
    return Script()
        .AwaitRequest()
        .Send(kMultipartHeader + Part(kPng, "image/png") + Part(kBinary, "application/octet-stream") + Part(kJpeg) +
              "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'c'))
        .Close();
}

TEST(GrabScriptedTest, SavesTheWholePartsUnderTheirKindAndNotTheCutOne) {
    ScriptedServer server;
    server.Add(ThreeWholeAndOneCut());
    const GrabRun run = RunGrab({Url(server), "--dir", "shots/today", "--prefix", "cam-"});
    ASSERT_TRUE(run.process.finished);
    EXPECT_EQ(run.process.exitCode, 1);
    EXPECT_EQ(
        LastLine(run.process.err),
        "nilo-grab: the stream broke off after 3 parts: the server closed the connection before the end of the body");
    const std::map<std::string, std::string> expected = {{"shots/today/cam-000001.png", kPng},
                                                         {"shots/today/cam-000002.bin", kBinary},
                                                         {"shots/today/cam-000003.jpg", kJpeg}};
    EXPECT_EQ(run.files, expected);
    EXPECT_EQ(run.process.out, "");
}

TEST(GrabScriptedTest, OneStreamHoldsTheWholePartsBackToBack) {
    ScriptedServer server;
    server.Add(ThreeWholeAndOneCut());
    const GrabRun run = RunGrab({Url(server), "-o", "-"});
    ASSERT_TRUE(run.process.finished);
    EXPECT_EQ(run.process.exitCode, 1);
    EXPECT_TRUE(run.process.out == kPng + kBinary + kJpeg) << run.process.out.size() << " bytes";
    EXPECT_TRUE(run.files.empty());
}

// A redirect followed: with -o - standard output holds the body and nothing
// else (the reading interface writes no lines of its own).
TEST(GrabScriptedTest, APlainBodyAsItCameAfterARedirect) {
    const std::string body = std::string("line one\r\nline two\n\0\x1a end", 24) + std::string(100000, 'b');
    for (const bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "-o -" : "as a file");
        ScriptedServer server;
        server.Add(Script()
                       .AwaitRequest()
                       .Send("HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n")
                       .Close());
        server.Add(Script()
                       .AwaitRequest()
                       .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
                       .Close());
        std::vector<std::string> arguments = {Url(server, "/here")};
        if (stream) arguments.insert(arguments.end(), {"-o", "-"});
        const GrabRun run = RunGrab(arguments);
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        if (stream) {
            EXPECT_TRUE(run.process.out == body) << run.process.out.size() << " bytes";
            EXPECT_EQ(run.process.err.find("redircounter"), std::string::npos) << run.process.err;
            EXPECT_TRUE(run.files.empty());
        } else {
            EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"part-000001.bin", body}}));
        }
    }
}

// How runs that cannot open their source end: exit code 1, one line with
// the URL and the reason, no summary of no parts, nothing left in the
// folder (not even the folder), and no password shown.
TEST(GrabScriptedTest, AFailedOpenEndsWithTheReason) {
    struct Case {
        const char* name;
        std::string response;  // empty: nothing listens
        std::string user;      // user:password@ in the URL
        std::string reason;    // after "nilo-grab: cannot open URL: "; PORT: the server's
    };
    const Case cases[] = {
        {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n", "",
         "the server answered 404 Not Found"},
        {"Unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "",
         "the server answered 503 Service Unavailable"},
        {"AsksForCredentials",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 6\r\n\r\nlocked", "",
         "401 Unauthorized: the server asks for a user and password; give the user with -u"},
        {"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", "",
         "the server closed the connection in the middle of the response header"},
        {"Unreachable", "", "viewer:s3cret-word@", "connection refused by 127.0.0.1:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        const int port = c.response.empty() ? ScriptedServer::UnusedPort() : server.Port();
        if (!c.response.empty()) server.Add(Script().AwaitRequest().Send(c.response).Close());
        const std::string address = "127.0.0.1:" + std::to_string(port);
        std::string reason = c.reason;
        if (reason.find("PORT") != std::string::npos) reason.replace(reason.find("PORT"), 4, std::to_string(port));
        const std::string masked = c.user.empty() ? "" : "viewer:***@";
        const GrabRun run = RunGrab({"http://" + c.user + address + "/cam", "--log", "--dir", "pictures"});
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 1);
        EXPECT_EQ(LastLine(run.process.err), "nilo-grab: cannot open http://" + masked + address + "/cam: " + reason);
        EXPECT_EQ(run.process.err.find("0 parts"), std::string::npos) << run.process.err;
        EXPECT_EQ(run.process.err.find("s3cret"), std::string::npos) << run.process.err;
        EXPECT_TRUE(run.files.empty());
        EXPECT_TRUE(run.folders.empty());
    }
}

// The password reaches the server's challenge from the environment or from
// the first line of a file, and never the output.
TEST(GrabScriptedTest, ThePasswordComesFromTheEnvironmentOrAFile) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string file;  // written as pass.txt and given with --password-file
    };
    // "viewer:pa ss:w0rd" in Base64.
    const std::string answer = "Authorization: Basic dmlld2VyOnBhIHNzOncwcmQ=\r\n";
    const Case cases[] = {
        {"Environment", {"NILO_PASSWORD=pa ss:w0rd"}, ""},
        {"FileFirstLine", {}, "pa ss:w0rd\r\nsecond line\n"},
        {"FileWinsOverTheEnvironment", {"NILO_PASSWORD=other"}, "pa ss:w0rd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.Add(Script()
                       .AwaitRequest()
                       .Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                             "Content-Length: 0\r\n\r\n")
                       .AwaitRequest()
                       .Send(kMultipartHeader + Part(kJpeg) + kCloseDelimiter)
                       .Close());
        testsupport::TempDir secrets;
        std::vector<std::string> arguments = {Url(server), "-u", "viewer", "--log", "--dir", secrets.path};
        if (!c.file.empty()) {
            testsupport::writeFile(secrets / "pass.txt", c.file);
            arguments.insert(arguments.end(), {"--password-file", secrets / "pass.txt"});
        }
        const GrabRun run = RunGrab(arguments, c.environment);
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
        EXPECT_NE(server.Received(0).find(answer), std::string::npos) << server.Received(0);
        EXPECT_EQ(testsupport::readFile(secrets / "part-000001.jpg"), kJpeg);
        EXPECT_NE(run.process.err.find("Authorization: Basic ****"), std::string::npos) << run.process.err;
        for (const std::string& secret : {std::string("pa ss"), std::string("dmlld2VyOnBhIHNzOncwcmQ")})
            EXPECT_EQ(run.process.out.find(secret) + run.process.err.find(secret), 2 * std::string::npos);
    }
}

TEST(GrabScriptedTest, UsageErrorsEndWithCodeTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"http://127.0.0.1:1/", "--bogus"},
        {"http://127.0.0.1:1/", "-n", "0"},
        {"http://127.0.0.1:1/", "-n", "many"},
        {"http://127.0.0.1:1/", "--seconds", "-1"},
        {"http://127.0.0.1:1/", "--stall", "inf"},
        {"http://127.0.0.1:1/", "-o", "-", "--dir", "x"},
        {"http://127.0.0.1:1/", "--password-file", "no-such-file"},
        {"http://127.0.0.1:1/", "--password", "typed-secret"},
        {"http://127.0.0.1:1/", "--password=typed-secret"},
        // The recorder's options: their values, and what they need or exclude.
        {"http://127.0.0.1:1/", "--keep", "7 days"},
        {"http://127.0.0.1:1/", "--max-size", "50GB"},
        {"http://127.0.0.1:1/", "--fps", "0"},
        {"http://127.0.0.1:1/", "--every", "5x"},
        {"http://127.0.0.1:1/", "--name", "%Q.{ext}"},
        {"http://127.0.0.1:1/", "--name", "{camera}.{ext}"},
        {"http://127.0.0.1:1/", "--name", "{seq}.{ext}", "--prefix", "cam-"},
        {"http://127.0.0.1:1/", "--segment", "10m"},
        {"http://127.0.0.1:1/", "--segment", "2d", "-o", "{seq}.{ext}"},
        {"http://127.0.0.1:1/", "--segment", "10m", "-o", "-"},
        {"http://127.0.0.1:1/", "-o", "all.mjpeg", "--keep", "7d"},
        {"--config", "no-such-file.toml"},
        // A URL the library cannot read, or a user without a password (no
        // variable, no file, no terminal).
        {"htp://127.0.0.1:1/"},
        {"127.0.0.1:1/x"},
        {"http://127.0.0.1:1/", "-u", "viewer"},
        // What the reading interface refuses of the request and the trust.
        {"http://127.0.0.1:1/", "--header", "no colon"},
        {"http://127.0.0.1:1/", "--header", "Host: elsewhere"},
        {"http://127.0.0.1:1/", "--pin", "7D:CC"},
    };
    for (const auto& arguments : cases) {
        std::string line;
        for (const auto& a : arguments) line += a + " ";
        SCOPED_TRACE(line);
        const GrabRun run = RunGrab(arguments);
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 2);
        EXPECT_EQ(run.process.err.rfind("nilo-grab: ", 0), 0u) << run.process.err;
        EXPECT_NE(run.process.err.find("usage: nilo-grab URL"), std::string::npos) << run.process.err;
        EXPECT_EQ(run.process.err.find("typed-secret"), std::string::npos) << run.process.err;
        EXPECT_EQ(run.process.out, "");
        if (arguments.size() == 1) {
            EXPECT_NE(run.process.err.find("unknown scheme"), std::string::npos) << run.process.err;
        }
    }
    for (const char* option : {"--help", "--version"}) {
        const GrabRun run = RunGrab({option});
        EXPECT_EQ(run.process.exitCode, 0) << option;
        EXPECT_NE(run.process.out.find("nilo-grab"), std::string::npos) << option;
    }
    // What an https camera needs is named in the help.
    const GrabRun help = RunGrab({"--help"});
    for (const char* word : {"https", "NILO_TLS_PIN", "NILO_CA_FILE", "--header", "--pin", "--ca-file", "--every"})
        EXPECT_NE(help.process.out.find(word), std::string::npos) << word;
}

// One camera from a configuration file, with the command line's options as
// its defaults; what the file gets wrong, with its line and key.
TEST(GrabScriptedTest, ACameraFromAConfigurationFile) {
    ScriptedServer server;
    server.Add(Script()
                   .AwaitRequest()
                   .Send(kMultipartHeader + Part(kJpeg) + Part(kPng, "image/png") + kCloseDelimiter)
                   .Close());
    testsupport::TempDir folder;
    const auto write = [&](const std::string& name, const std::string& text) {
        testsupport::writeFile(folder / name, text);
        return folder / name;
    };
    const std::string one =
        write("one.toml", "[cameras.front]\nurl = \"" + Url(server) + "\"\nname = \"{camera}/{seq}.{ext}\"\n");
    const GrabRun run = RunGrab({"--config", one, "--dir", "rec", "-q"});
    ASSERT_TRUE(run.process.finished);
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.files,
              (std::map<std::string, std::string>{{"rec/front/000001.jpg", kJpeg}, {"rec/front/000002.png", kPng}}));

    const struct {
        std::vector<std::string> arguments;
        std::string message;  // the first line on standard error
    } cases[] = {
        {{"--config", write("bad.toml", "[cameras.front]\nurl = \"http://127.0.0.1:1/\"\n\ncolour = \"red\"\n")},
         "nilo-grab: " + folder / "bad.toml" +
             ":4: cameras.front.colour: unknown key (the keys: url, user, "
             "password-file, pin, ca-file, header, every, fps, reconnect, stall, dir, name, output, segment, keep, "
             "max-size, min-free)"},
        {{"--config", write("seg.toml", "[cameras.front]\nurl = \"http://127.0.0.1:1/\"\nsegment = \"1h\"\n")},
         "nilo-grab: " + folder / "seg.toml" +
             ":3: cameras.front.segment: --segment needs -o PATTERN, the segments' names"},
        {{"--config", one, "http://127.0.0.1:1/"},
         "nilo-grab: a URL beside --config: each camera's URL is in the file"},
        {{"--config", one, "-o", "x.mjpeg"}, "nilo-grab: -o beside --config: each camera's output is in the file"},
        {{"--config", write("two.toml",
                            "[cameras.a]\nurl = \"http://127.0.0.1:1/\"\n[cameras.b]\nurl = "
                            "\"http://127.0.0.1:1/\"\n")},
         "nilo-grab: " + folder / "two.toml" +
             ": cameras.a and cameras.b: their files would mix in . (give each its own dir, or {camera} in its name "
             "or output)"},
        {{"--config", write("pin.toml", "[cameras.a]\nurl = \"https://127.0.0.1:1/\"\n\npin = \"7D:CC\"\n")},
         "nilo-grab: " + folder / "pin.toml" +
             ":4: cameras.a.pin: pin: '7D:CC' is not a SHA-256 fingerprint (64 hex digits, alone or as host=FP)"},
        {{"--config", write("user.toml", "[cameras.a]\nurl = \"http://127.0.0.1:1/\"\nuser = \"viewer\"\n")},
         "nilo-grab: " + folder / "user.toml" +
             ":3: cameras.a.user: a user needs a password: NILO_PASSWORD, a password file, or a terminal to ask on "
             "(none here)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const GrabRun failed = RunGrab(c.arguments);
        ASSERT_TRUE(failed.process.finished);
        EXPECT_EQ(failed.process.exitCode, 2);
        EXPECT_EQ(failed.process.err.substr(0, failed.process.err.find('\n')), c.message);
        EXPECT_TRUE(failed.files.empty());
    }
}

// A camera that sends two pictures and falls silent: with --stall S the
// source has failed S seconds later (reads wait at most about half a second
// each); with --reconnect it is read again at once, without it the run fails.
class GrabStallTest : public testing::Test {
protected:
    static constexpr int kStall = 1;
    // The limit is S + 1 s; the second allowed beyond S stretches where
    // everything runs slower (an emulator).
    static double Limit() { return kStall + 1.0 * testsupport::TimeScale(); }

    void SilentAfterTwo() {
        server.Add(Script().AwaitRequest().Send(kMultipartHeader + Part(kJpeg + "1") + Part(kJpeg + "2")).FallSilent());
    }
    // Seconds from the moment the server has sent both pictures until `done`.
    template <class Done>
    double SecondsAfterTheParts(Done done) {
        EXPECT_TRUE(server.WaitSteps(0, 2, 10000 * testsupport::TimeScale()));
        const auto sent = std::chrono::steady_clock::now();
        const auto deadline = sent + std::chrono::seconds(15 * testsupport::TimeScale());
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    }

    ScriptedServer server;
};

TEST_F(GrabStallTest, WithoutReconnectTheRunFails) {
    SilentAfterTwo();
    auto run = std::async(std::launch::async, [&] {
        return RunGrab({Url(server), "--stall", std::to_string(kStall)});
    });
    const double seconds =
        SecondsAfterTheParts([&] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const GrabRun result = run.get();
    EXPECT_LT(seconds, Limit());
    EXPECT_GE(result.seconds, kStall);
    EXPECT_EQ(result.process.exitCode, 1);
    EXPECT_EQ(LastLine(result.process.err),
              "nilo-grab: the stream broke off after 2 parts: nothing arrived for 1000 ms (stall-timeout)");
    EXPECT_EQ(result.files, grabtest::PartFiles({kJpeg + "1", kJpeg + "2"}));
}

TEST_F(GrabStallTest, WithReconnectTheSourceIsReadAgain) {
    SilentAfterTwo();
    server.Add(Script()
                   .AwaitRequest()
                   .Send(kMultipartHeader + Part(kJpeg + "3") + Part(kJpeg + "4") + kCloseDelimiter)
                   .Close());
    auto run = std::async(std::launch::async, [&] {
        return RunGrab({Url(server), "--stall", std::to_string(kStall), "--reconnect", "-n", "4"});
    });
    const double seconds = SecondsAfterTheParts([&] { return server.Accepted() >= 2; });
    const GrabRun result = run.get();
    EXPECT_LT(seconds, Limit());
    EXPECT_EQ(result.process.exitCode, 0) << result.process.err;
    // The reconnect is said: with its cause when the run looked while the
    // source was without its camera, or only as done when the source had
    // opened again before the run's next look.
    const std::string& said = result.process.err;
    EXPECT_TRUE(said.find("nilo-grab: nothing arrived for 1000 ms (stall-timeout); connecting again\n"
                          "nilo-grab: connected again\n") != std::string::npos ||
                said.find("nilo-grab: the source was lost and opened again\n") != std::string::npos)
        << said;
    EXPECT_EQ(result.files, grabtest::PartFiles({kJpeg + "1", kJpeg + "2", kJpeg + "3", kJpeg + "4"}));
}

}  // namespace

namespace {

// A snapshot URL polled with --every: after the first picture (at the
// start), one at each multiple of the interval counted from the epoch; a
// snapshot that comes late misses its next tick, which is skipped rather
// than fetched at once.
TEST(GrabEveryTest, SnapshotsOnTheClockAndAMissedTickSkipped) {
    constexpr int kTick = 300;  // ms
    const std::string snapshot =
        "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(kJpeg.size()) + "\r\n\r\n" +
        kJpeg;
    ScriptedServer server;
    for (int k = 0; k < 5; ++k) {
        Script script;
        script.AwaitRequest();
        // The third answer comes 400 ms late: past the tick after its own.
        if (k == 2) script.Pause(400);
        server.Add(script.Send(snapshot).Close());
    }
    const GrabRun run = RunGrab({Url(server, "/snapshot.jpg"), "--every", "0.3s", "-n", "5", "--utc", "--name",
                                 "%H%M%S{ms}-{seq}.{ext}", "-q"});
    ASSERT_TRUE(run.process.finished);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.err;
    ASSERT_EQ(run.files.size(), 5u);
    // Each picture's arrival in ms of the day (UTC), in the order saved.
    std::vector<long long> arrivals;
    for (const auto& [name, bytes] : run.files) {
        EXPECT_EQ(bytes, kJpeg);
        const long long hms = std::stoll(name.substr(0, 6));
        arrivals.push_back(((hms / 10000) * 3600 + (hms / 100 % 100) * 60 + hms % 100) * 1000 +
                           std::stoll(name.substr(6, 3)));
    }
    // A day holds a whole number of ticks: the day's ms count as the epoch's.
    const long long slack = 80 * testsupport::TimeScale();
    // How far from the nearest tick: the source's clock may take a tick a
    // millisecond early.
    const auto offTick = [&](long long ms) { return std::min(ms % kTick, kTick - ms % kTick); };
    for (const std::size_t k : {1, 3, 4}) EXPECT_LT(offTick(arrivals[k]), slack) << "picture " << k + 1;
    EXPECT_GE(offTick(arrivals[2]), std::min(400 % kTick, kTick - 400 % kTick) - slack / 2);
    // The tick missed while the late one came is not made up at once.
    EXPECT_GE(arrivals[3] - arrivals[2], kTick - 400 % kTick - slack) << "the missed tick was fetched at once";
}

}  // namespace

namespace {

// --header lines go with the request; one that carries a secret is masked
// in the log.
TEST(GrabScriptedTest, HeaderLinesGoWithTheRequest) {
    ScriptedServer server;
    server.Add(Script().AwaitRequest().Send(kMultipartHeader + Part(kJpeg) + kCloseDelimiter).Close());
    const GrabRun run =
        RunGrab({Url(server), "--header", "X-Api-Key: s3cret-key", "--header", "X-Site: north", "--log", "-q"});
    ASSERT_TRUE(run.process.finished);
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_NE(server.Received(0).find("\r\nX-Api-Key: s3cret-key\r\nX-Site: north\r\n"), std::string::npos)
        << server.Received(0);
    EXPECT_NE(run.process.err.find("X-Api-Key: ***"), std::string::npos) << run.process.err;
    EXPECT_EQ(run.process.err.find("s3cret"), std::string::npos) << run.process.err;
}

}  // namespace

namespace {

// A folder or file that cannot be made is found before nilo-grab connects:
// code 1, the path and the reason, and the camera never asked.
TEST(GrabScriptedTest, AFolderThatCannotBeMadeIsFoundBeforeConnecting) {
    testsupport::TempDir elsewhere;
    const std::string file = elsewhere / "a-file";
    testsupport::writeFile(file, "not a folder");
    const std::vector<std::vector<std::string>> cases = {
        {"--dir", file},
        {"--dir", file + "/pictures"},
        {"--name", "{seq}.{ext}", "--dir", file + "/pictures"},
        {"-o", file + "/all.mjpeg"},
        {"--segment", "10m", "-o", file + "/segments/{seq}.{ext}"},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options[1]);
        ScriptedServer server;
        std::vector<std::string> arguments = {Url(server)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const GrabRun run = RunGrab(arguments);
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 1);
        EXPECT_EQ(run.process.err.rfind("nilo-grab: cannot ", 0), 0u) << run.process.err;
        EXPECT_NE(run.process.err.find("a-file"), std::string::npos) << run.process.err;
        EXPECT_EQ(server.Accepted(), 0u);
    }
}

}  // namespace

namespace {

// With --reconnect, an answer that may pass (503) is tried again a second
// later; one that will not (404) ends the run with its reason.
TEST(GrabScriptedTest, WithReconnectAnAnswerThatWillNotPassEndsTheRun) {
    ScriptedServer server;
    server.Add(Script().AwaitRequest().Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n").Close());
    server.Add(Script().AwaitRequest().Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n").Close());
    const GrabRun run = RunGrab({Url(server), "--reconnect", "--dir", "pictures"});
    ASSERT_TRUE(run.process.finished);
    EXPECT_EQ(run.process.exitCode, 1);
    const std::string cannot = "nilo-grab: cannot open " + Url(server) + ": the server answered ";
    EXPECT_EQ(run.process.err, cannot + "503 Service Unavailable; connecting again\n" + cannot + "404 Not Found\n");
    EXPECT_EQ(server.Accepted(), 2u);
    EXPECT_TRUE(run.folders.empty());
}

}  // namespace
