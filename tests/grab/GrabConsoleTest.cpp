// nilo-grab and the console: Ctrl-C and SIGTERM in the middle of a picture,
// the progress line on a terminal (a pseudo-terminal) and the summary
// elsewhere, and the password asked on the terminal without echo.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "GrabRun.h"
#include "ScriptedServer.h"
#include "TempDir.h"

extern char** environ;

namespace {

using grabtest::kMultipartHeader;
using grabtest::Part;
using Script = ScriptedServer::Script;

// The environment without NILO_PASSWORD.
std::vector<std::string> Environment() {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "NILO_PASSWORD=", 14) != 0) entries.push_back(*e);
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Waits up to `seconds` for the child; its exit code, or -1.
int WaitFor(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A picture larger than the library holds back passes through as it comes:
// the signal arrives while its file is being written.
TEST(GrabConsoleTest, AStopInTheMiddleOfAPictureLeavesOnlyWholeOnes) {
    const std::string picture = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, 'p');
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ScriptedServer server;
        server.Add(Script()
                       .AwaitRequest()
                       .Send(kMultipartHeader + Part(picture) +
                             "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 20000000\r\n\r\n\xff\xd8\xff" +
                             std::string(1 << 20, 'q'))
                       .FallSilent());
        testsupport::TempDir dir;
        std::vector<std::string> arguments = {NILO_GRAB, "http://127.0.0.1:" + std::to_string(server.Port()) + "/",
                                              "--dir", dir.path, "-q"};
        std::vector<char*> argv = Pointers(arguments);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::string cut = dir / "part-000002.tmp";
        while (!(std::filesystem::exists(cut) && std::filesystem::file_size(cut) > 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(std::filesystem::exists(cut)) << "the second picture never started";
        ::kill(pid, signal);
        EXPECT_EQ(WaitFor(pid, 5), 130);
        EXPECT_EQ(Names(dir.path), std::vector<std::string>{"part-000001.jpg"});
        EXPECT_EQ(testsupport::readFile(dir / "part-000001.jpg"), picture);
    }
}

// Ctrl-C while a segment is written: it is closed under its final name,
// with the whole pictures only.
TEST(GrabConsoleTest, AStopClosesTheSegmentProperly) {
    const std::string picture = std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, 'p');
    ScriptedServer server;
    server.Add(Script()
                   .AwaitRequest()
                   .Send(kMultipartHeader + Part(picture) + Part(picture) +
                         "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 20000\r\n\r\n\xff\xd8\xff")
                   .FallSilent());
    testsupport::TempDir dir;
    std::vector<std::string> arguments = {NILO_GRAB,   "http://127.0.0.1:" + std::to_string(server.Port()) + "/",
                                          "--segment", "1h",
                                          "-o",        dir.path + "/seg/{seq}.{ext}",
                                          "-q"};
    std::vector<char*> argv = Pointers(arguments);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string open = dir / "seg/000001.tmp";
    while (!(std::filesystem::exists(open) && std::filesystem::file_size(open) == 2 * picture.size()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    EXPECT_EQ(WaitFor(pid, 5), 130);
    EXPECT_EQ(Names(dir / "seg"), std::vector<std::string>{"000001.mjpeg"});
    EXPECT_EQ(testsupport::readFile(dir / "seg/000001.mjpeg"), picture + picture);
}

// Runs nilo-grab on a pseudo-terminal: its standard input, output and error.
// Types `input` once `prompt` has appeared. All it wrote, and its exit code.
struct TerminalRun {
    std::string output;
    int exitCode = -1;
};

TerminalRun RunOnTerminal(std::vector<std::string> arguments, const std::string& folder, const std::string& prompt = "",
                          const std::string& input = "") {
    arguments.insert(arguments.begin(), NILO_GRAB);
    std::vector<char*> argv = Pointers(arguments);
    std::vector<std::string> environment = Environment();
    std::vector<char*> envp = Pointers(environment);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    TerminalRun run;
    if (pid < 0) return run;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool typed = input.empty();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{master, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        run.output.append(buffer, static_cast<size_t>(n));
        if (!typed && run.output.find(prompt) != std::string::npos) {
            typed = ::write(master, input.data(), input.size()) == static_cast<ssize_t>(input.size());
        }
    }
    run.exitCode = WaitFor(pid, 5);
    ::close(master);
    return run;
}

TEST(GrabConsoleTest, TheProgressLineIsRewrittenInPlaceOnATerminalAndSummedUpElsewhere) {
    constexpr int kCount = 30;  // 1.2 s of the camera's 25 pictures a second
    testsupport::ChildProcess camera({CAMERA_SERVER, "--port", "0", "--exit-after", "60"});
    const std::string line = camera.firstLine();
    ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
    const std::string url = "http://127.0.0.1:" + line.substr(13) + "/camera.mjpg";

    testsupport::TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const TerminalRun terminal = RunOnTerminal({url, "-n", std::to_string(kCount)}, dir.path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(terminal.exitCode, 0) << terminal.output;
    // One line, written again and again from its start, ended once (the
    // terminal turns the line end into CR LF).
    const std::string& out = terminal.output;
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    const std::regex status(
        "\r(\\d+) parts? +[0-9.]+ (B|KiB|MiB) +[0-9.]+ parts/s +[0-9.]+ [kM]bit/s +\\d+:\\d\\d:\\d\\d +0 reconnects *");
    size_t draws = 0;
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it) {
        ++draws;
        last = (*it)[1];
    }
    EXPECT_GE(draws, 3u) << out;
    EXPECT_LE(draws, 4 * seconds + 2) << out;
    EXPECT_EQ(last, std::to_string(kCount)) << out;

    const grabtest::GrabRun elsewhere = grabtest::RunGrab({url, "-n", std::to_string(kCount)});
    EXPECT_EQ(elsewhere.process.exitCode, 0);
    EXPECT_TRUE(std::regex_match(
        elsewhere.process.err,
        std::regex(std::to_string(kCount) +
                   " parts, \\d+ bytes in [0-9.]+ s \\([0-9.]+ parts/s, [0-9.]+ [kM]bit/s\\), 0 reconnects\n")))
        << elsewhere.process.err;
}

TEST(GrabConsoleTest, ThePasswordIsAskedOnTheTerminalWithoutEcho) {
    const std::string picture = std::string("\xff\xd8\xff\xe0", 4) + "picture";
    ScriptedServer server;
    server.Add(
        Script()
            .AwaitRequest()
            .Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n")
            .AwaitRequest()
            .Send(kMultipartHeader + Part(picture) + grabtest::kCloseDelimiter)
            .Close());
    testsupport::TempDir dir;
    const TerminalRun run =
        RunOnTerminal({"http://127.0.0.1:" + std::to_string(server.Port()) + "/", "-u", "viewer", "-q"}, dir.path,
                      "Password for viewer: ", "typed secret\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.rfind("Password for viewer: ", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("typed secret"), std::string::npos) << run.output;
    // "viewer:typed secret" in Base64.
    EXPECT_NE(server.Received(0).find("Authorization: Basic dmlld2VyOnR5cGVkIHNlY3JldA==\r\n"), std::string::npos)
        << server.Received(0);
    EXPECT_EQ(testsupport::readFile(dir / "part-000001.jpg"), picture);
}

}  // namespace
