// Ctrl-C (SIGINT) and SIGTERM stop nilo-grab within half a second wherever
// it waits: in a name lookup, a connect, for a response, in a TLS handshake,
// reading a quiet stream, between two snapshots and between two reconnect
// attempts. It ends with code 130 and leaves only whole pictures: no .tmp
// file, and no empty folder of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeadListener.h"
#include "GrabChild.h"
#include "GrabRun.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TimeScale.h"

namespace {

using grabtest::kMultipartHeader;
using grabtest::Part;
using Script = ScriptedServer::Script;
using Clock = std::chrono::steady_clock;
using grabtest::Running;

const std::string kPicture = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, 'p');

struct Phase {
    const char* name;
    // Sets up the peer; the URL and extra options to give nilo-grab.
    std::function<std::vector<std::string>(ScriptedServer&, DeadListener&)> start;
    // Whether nilo-grab is where the phase wants it (the folder is its own).
    std::function<bool(ScriptedServer&, const std::string& folder)> reached;
};

std::string At(const ScriptedServer& server, const std::string& scheme = "http", const std::string& path = "/cam") {
    return scheme + "://127.0.0.1:" + std::to_string(server.Port()) + path;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Every file and folder under the folder ("/" after a folder), sorted.
std::vector<std::string> Left(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).generic_string();
        if (name != "lookup-began") names.push_back(entry.is_directory() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const Phase kPhases[] = {
    {"Lookup", [](ScriptedServer&, DeadListener&) { return std::vector<std::string>{"http://silent.test/cam"}; },
     [](ScriptedServer&, const std::string& folder) { return Exists(folder + "/lookup-began"); }},
    {"Connect",
     [](ScriptedServer&, DeadListener& dead) {
         return std::vector<std::string>{"http://127.0.0.1:" + std::to_string(dead.Port()) + "/cam"};
     },
     // A connect attempt that goes unanswered gives no sign: a moment in.
     [](ScriptedServer&, const std::string&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return true;
     }},
    {"Response",
     [](ScriptedServer& server, DeadListener&) {
         server.Add(Script().AwaitRequest().FallSilent());
         return std::vector<std::string>{At(server)};
     },
     [](ScriptedServer& server, const std::string&) { return server.WaitSteps(0, 1, 0); }},
    {"TlsHandshake",
     [](ScriptedServer& server, DeadListener&) {
         server.Add(Script().FallSilent());
         return std::vector<std::string>{At(server, "https")};
     },
     [](ScriptedServer& server, const std::string&) { return server.WaitReceived(0, 1, 0); }},
    {"QuietStream",
     [](ScriptedServer& server, DeadListener&) {
         server.Add(Script()
                        .AwaitRequest()
                        .Send(kMultipartHeader + Part(kPicture) +
                              "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 200000\r\n\r\n\xff\xd8\xff" +
                              std::string(50000, 'q'))
                        .FallSilent());
         return std::vector<std::string>{At(server)};
     },
     [](ScriptedServer& server, const std::string& folder) {
         return server.WaitSteps(0, 2, 0) && Exists(folder + "/pictures/part-000001.jpg");
     }},
    {"BetweenSnapshots",
     [](ScriptedServer& server, DeadListener&) {
         server.Add(Script()
                        .AwaitRequest()
                        .Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              std::to_string(kPicture.size()) + "\r\n\r\n" + kPicture)
                        .Close());
         return std::vector<std::string>{At(server, "http", "/snapshot.jpg"), "--every", "1h"};
     },
     [](ScriptedServer&, const std::string& folder) { return Exists(folder + "/pictures/part-000001.jpg"); }},
    {"ReconnectWait",
     [](ScriptedServer&, DeadListener&) {
         return std::vector<std::string>{"http://127.0.0.1:" + std::to_string(ScriptedServer::UnusedPort()) + "/cam",
                                         "--reconnect"};
     },
     [](ScriptedServer&, const std::string& folder) {
         return testsupport::readFile(folder + "/stderr.txt").find("connecting again") != std::string::npos;
     }},
};

class GrabStopTest : public testing::TestWithParam<Phase> {};

void PrintTo(const Phase& phase, std::ostream* out) { *out << phase.name; }

TEST_P(GrabStopTest, ASignalStopsItWithinHalfASecond) {
    const double limit = 0.5 * testsupport::TimeScale();
    const std::vector<int> signals =
        std::string(GetParam().name) == "QuietStream" ? std::vector<int>{SIGINT, SIGTERM} : std::vector<int>{SIGINT};
    for (const int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        ScriptedServer server;
        DeadListener dead;
        if (std::string(GetParam().name) == "Connect" && !dead.Dropping())
            GTEST_SKIP() << "connection attempts to a full listener are not dropped here";
        testsupport::TempDir folder;
        std::vector<std::string> arguments = GetParam().start(server, dead);
        arguments.insert(arguments.end(), {"--dir", "pictures", "-q"});
        Running grab(arguments, folder.path,
                     {"LD_PRELOAD=" SILENT_LOOKUP_SHIM, "NILO_TEST_LOOKUP_MARK=" + folder / "lookup-began",
                      // The sanitizers' runtime would refuse a library
                      // preloaded before it; and ThreadSanitizer waits a
                      // second at exit for threads that go on, such as a
                      // lookup left running.
                      "ASAN_OPTIONS=verify_asan_link_order=0",
                      "TSAN_OPTIONS=" + std::string(std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "") +
                          " atexit_sleep_ms=0"});
        ASSERT_TRUE(grabtest::Eventually([&] { return GetParam().reached(server, folder.path) || !grab.Alive(); }));
        ASSERT_TRUE(grab.Alive()) << testsupport::readFile(folder / "stderr.txt");
        double seconds = 0;
        EXPECT_EQ(grab.Stop(signal, seconds), 130) << testsupport::readFile(folder / "stderr.txt");
        EXPECT_LT(seconds, limit);
        const std::vector<std::string> left = Left(folder.path);
        const bool picture =
            std::string(GetParam().name) == "QuietStream" || std::string(GetParam().name) == "BetweenSnapshots";
        std::vector<std::string> expected = {"stderr.txt"};
        if (picture) expected = {"pictures/", "pictures/part-000001.jpg", "stderr.txt"};
        EXPECT_EQ(left, expected);
        if (picture) {
            EXPECT_EQ(testsupport::readFile(folder / "pictures/part-000001.jpg"), kPicture);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, GrabStopTest, testing::ValuesIn(kPhases),
                         [](const testing::TestParamInfo<Phase>& info) { return std::string(info.param.name); });

}  // namespace
