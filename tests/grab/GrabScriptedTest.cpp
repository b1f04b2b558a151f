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
    EXPECT_EQ(LastLine(run.process.err), "nilo-grab: the stream broke off after 3 parts");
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

// The library writes a line on standard output when it follows a redirect:
// with -o - it must not reach the bytes.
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
            EXPECT_NE(run.process.err.find("redircounter: 1"), std::string::npos) << run.process.err;
            EXPECT_TRUE(run.files.empty());
        } else {
            EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"part-000001.bin", body}}));
        }
    }
}

// How runs that cannot get what they asked for end: exit code 1, one line
// with the reason, no part saved, and no password shown.
TEST(GrabScriptedTest, FailuresEndWithTheReason) {
    struct Case {
        const char* name;
        std::string response;  // empty: nothing listens
        std::string user;      // user:password@ in the URL
        std::string message;
    };
    const Case cases[] = {
        {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n", "",
         "nilo-grab: the server answered HTTP/1.1 404 Not Found"},
        {"Unavailable", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "",
         "nilo-grab: the server answered HTTP/1.1 503 Service Unavailable"},
        {"AsksForCredentials",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 6\r\n\r\nlocked", "",
         "nilo-grab: the server asks for a user and password (HTTP/1.1 401 Unauthorized); give the user with -u"},
        {"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", "",
         "nilo-grab: no valid answer from the server (the connection closed, stayed silent or did not speak HTTP)"},
        {"Unreachable", "", "viewer:s3cret-word@", "nilo-grab: cannot open http://viewer:***@127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        const int port = c.response.empty() ? ScriptedServer::UnusedPort() : server.Port();
        if (!c.response.empty()) server.Add(Script().AwaitRequest().Send(c.response).Close());
        const GrabRun run = RunGrab({"http://" + c.user + "127.0.0.1:" + std::to_string(port) + "/cam", "--log"});
        ASSERT_TRUE(run.process.finished);
        EXPECT_EQ(run.process.exitCode, 1);
        EXPECT_EQ(LastLine(run.process.err).rfind(c.message, 0), 0u) << run.process.err;
        EXPECT_EQ(run.process.err.find("s3cret"), std::string::npos) << run.process.err;
        EXPECT_TRUE(run.files.empty());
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
    }
    for (const char* option : {"--help", "--version"}) {
        const GrabRun run = RunGrab({option});
        EXPECT_EQ(run.process.exitCode, 0) << option;
        EXPECT_NE(run.process.out.find("nilo-grab"), std::string::npos) << option;
    }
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
         "nilo-grab: " + folder / "seg.toml" + ": cameras.front: --segment needs -o PATTERN, the segments' names"},
        {{"--config", one, "http://127.0.0.1:1/"},
         "nilo-grab: a URL beside --config: each camera's URL is in the file"},
        {{"--config", one, "-o", "x.mjpeg"}, "nilo-grab: -o beside --config: each camera's output is in the file"},
        {{"--config", write("two.toml",
                            "[cameras.a]\nurl = \"http://127.0.0.1:1/\"\n[cameras.b]\nurl = "
                            "\"http://127.0.0.1:1/\"\n")},
         "nilo-grab: several cameras in one run (" + folder / "two.toml" + " has 2): not yet"},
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
    EXPECT_EQ(LastLine(result.process.err), "nilo-grab: nothing arrived for 1 s");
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
    EXPECT_NE(result.process.err.find("nilo-grab: nothing arrived for 1 s; connecting again\n"), std::string::npos)
        << result.process.err;
    EXPECT_EQ(result.files, grabtest::PartFiles({kJpeg + "1", kJpeg + "2", kJpeg + "3", kJpeg + "4"}));
}

}  // namespace
