// nilo_read_bench: what the reading interface promises about time and
// memory, measured against the bundled camera server (started here):
//
//   nilo_read_bench CAMERA_SERVER [SECONDS]
//
// 1. newest: a camera at 30 pictures/s of ~94 KiB (--large --stamp
//    --send-log) read by a program 6 times slower (200 ms per picture) with
//    newest on, for SECONDS (default 20): for each picture handed out, how
//    much older it is than the newest picture the camera had sent by then
//    (its send time from its X-Sent-Monotonic-Us stamp against the send log's
//    latest line before the hand-out), and the resident memory per source
//    (the growth from one such source to five), against 3 pictures and
//    256 KiB.
// 2. a dead camera (stopped with SIGSTOP, its connection open and silent):
//    the time from its last picture to NILO_E_STALLED, with stall-timeout
//    2000 ms, against stall-timeout + 1 s.
// 3. a camera that restarts (killed, started again on its port 3 s later):
//    the time from its listening again to the next picture, with reconnect,
//    against 1.5 s.
// 4. cancel: nilo_cancel from another thread while nilo_next waits on a
//    silent camera: the time to the return, against 50 ms (median and
//    largest of 20).
// Prints one line per figure: the value, the goal, and "met" or "MISSED".

#include "nilo_read.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MonotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

long long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
}

// camera_server as a child; its first line says its port.
class Camera {
public:
    Camera(const std::string& program, std::vector<std::string> options, int port = 0) {
        std::vector<std::string> args = {program, "--port", std::to_string(port)};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        if (line.rfind("listening on ", 0) != 0) {
            std::fprintf(stderr, "camera_server: %s\n", line.c_str());
            std::exit(1);
        }
        this->port = std::atoi(line.c_str() + 13);
    }
    ~Camera() { Kill(); }
    void Kill() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void Pause() { kill(pid, SIGSTOP); }
    std::string Url(const char* path = "/camera.mjpg") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    int port = 0;

private:
    pid_t pid = -1;
};

nilo_source* Open(const std::string& url, const std::vector<std::pair<const char*, const char*>>& options) {
    nilo_options* o = nilo_options_new();
    for (const auto& [key, value] : options) nilo_options_set(o, key, value);
    nilo_source* s = nullptr;
    const int status = nilo_open(url.c_str(), o, &s);
    nilo_options_free(o);
    if (status != NILO_OK) {
        std::fprintf(stderr, "open %s: %s\n", url.c_str(), nilo_reason(s));
        std::exit(1);
    }
    return s;
}

void Report(const char* what, double value, const char* unit, double goal, bool lessIsBetter = true) {
    const bool met = lessIsBetter ? value <= goal : value >= goal;
    std::printf("%-58s %9.1f %-4s goal %s %7.1f  %s\n", what, value, unit, lessIsBetter ? "<=" : ">=", goal,
                met ? "met" : "MISSED");
}

// One program reading a camera with newest, 6 times slower than it: the
// pictures it was handed, and the largest one.
struct SlowReader {
    struct Handed {
        int64_t atUs;
        int64_t sentUs;
    };
    std::vector<Handed> handed;
    size_t largest = 0;

    void Run(const std::string& url, Clock::time_point end) {
        nilo_source* s = Open(url, {{"newest", "1"}});
        nilo_part part;
        while (Clock::now() < end && nilo_next(s, &part) == NILO_OK) {
            const int64_t at = MonotonicUs();
            const char* stamp = std::strstr(part.headers, "X-Sent-Monotonic-Us: ");
            if (stamp != nullptr) handed.push_back({at, std::atoll(stamp + 21)});
            largest = std::max(largest, part.size);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // six pictures' time
        }
        nilo_close(s);
    }
};

void Newest(const std::string& program, int seconds) {
    char logName[] = "/tmp/nilo-read-bench-XXXXXX";
    const int fd = mkstemp(logName);
    close(fd);
    Camera camera(program, {"--large", "--fps", "30", "--stamp", "--send-log", logName});
    // Memory per source: the growth from one source reading to five, so
    // that what the first one costs once (code paged in, the allocator's
    // own structures) does not count.
    constexpr int kMore = 4;
    const Clock::time_point start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    SlowReader first;
    std::thread one([&] { first.Run(camera.Url(), end); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long withOne = RssKiB();
    std::vector<SlowReader> more(kMore);
    std::vector<std::thread> threads;
    for (SlowReader& r : more) threads.emplace_back([&] { r.Run(camera.Url(), end); });
    long long peak = 0;
    while (Clock::now() + std::chrono::milliseconds(500) < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (Clock::now() > start + std::chrono::seconds(5)) peak = std::max(peak, RssKiB());
    }
    one.join();
    for (std::thread& t : threads) t.join();
    camera.Kill();
    // The send log: "CONNECTION SEQ MONOTONIC_US WALL_US" per part sent.
    std::vector<std::vector<int64_t>> sends;
    std::ifstream log(logName);
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        long long connection = 0, seq = 0, mono = 0;
        if (!(fields >> connection >> seq >> mono) || connection < 1) continue;
        if (sends.size() < static_cast<size_t>(connection)) sends.resize(static_cast<size_t>(connection));
        sends[static_cast<size_t>(connection - 1)].push_back(mono);
    }
    std::remove(logName);
    // The first reader's connection is the camera's first: how much older
    // each picture it got was than the newest the camera had sent by then.
    double worstMs = 0;
    if (!sends.empty()) {
        const std::vector<int64_t>& own = sends[0];
        for (const SlowReader::Handed& h : first.handed) {
            const auto newest = std::upper_bound(own.begin(), own.end(), h.atUs);
            if (newest == own.begin()) continue;
            worstMs = std::max(worstMs, (*(newest - 1) - h.sentUs) / 1000.0);
        }
    }
    std::printf("newest: %zu pictures handed out in %d s to a program 6x slower than its camera\n",
                first.handed.size(), seconds);
    Report("  largest age behind the newest picture sent (ms)", worstMs, "ms", 100);
    const double perSource = static_cast<double>(peak - withOne) / kMore;
    const double budgetKiB = 3.0 * static_cast<double>(first.largest) / 1024 + 256;
    Report("  resident memory per source (KiB)", perSource, "KiB", budgetKiB);
}

void DeadCamera(const std::string& program) {
    Camera camera(program, {"--fps", "25"});
    nilo_source* s = Open(camera.Url(), {{"stall-timeout", "2000"}, {"read-timeout", "60000"}});
    nilo_part part;
    for (int k = 0; k < 10; ++k) nilo_next(s, &part);
    camera.Pause();
    Clock::time_point last = Clock::now();
    int status = NILO_OK;
    while ((status = nilo_next(s, &part)) == NILO_OK) last = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
    std::printf("dead camera: %s (%s)\n", nilo_status_name(status), nilo_reason(s));
    Report("  from its last picture to the failure, stall-timeout 2000 (ms)", ms, "ms", 3000);
    nilo_close(s);
}

void Restart(const std::string& program) {
    auto camera = std::make_unique<Camera>(program, std::vector<std::string>{"--fps", "25"});
    const int port = camera->port;
    nilo_source* s = Open(camera->Url(), {{"reconnect", "1"}, {"read-timeout", "60000"}});
    nilo_part part;
    for (int k = 0; k < 10; ++k) nilo_next(s, &part);
    camera->Kill();
    // The parts on their way before it died.
    while (nilo_next_for(s, &part, 200) == NILO_OK) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    camera = std::make_unique<Camera>(program, std::vector<std::string>{"--fps", "25"}, port);
    const Clock::time_point back = Clock::now();
    const int status = nilo_next(s, &part);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - back).count();
    std::printf("restarted camera: %s, %llu reconnects\n", nilo_status_name(status),
                static_cast<unsigned long long>(nilo_reconnects(s)));
    Report("  from listening again to the next picture (ms)", ms, "ms", 1500);
    nilo_close(s);
}

void Cancel(const std::string& program) {
    Camera camera(program, {"--fps", "0.01"});
    std::vector<double> ms;
    for (int k = 0; k < 20; ++k) {
        nilo_source* s = Open(camera.Url(), {{"read-timeout", "60000"}});
        nilo_part part;
        Clock::time_point cancelled;
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            cancelled = Clock::now();
            nilo_cancel(s);
        });
        // The first picture comes at once; then the camera is silent.
        nilo_next(s, &part);
        nilo_next(s, &part);
        const Clock::time_point returned = Clock::now();
        other.join();
        ms.push_back(std::chrono::duration<double, std::milli>(returned - cancelled).count());
        nilo_close(s);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("cancel during nilo_next, 20 times:\n");
    Report("  median time to the return (ms)", ms[ms.size() / 2], "ms", 50);
    Report("  largest time to the return (ms)", ms.back(), "ms", 50);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nilo_read_bench CAMERA_SERVER [SECONDS]\n");
        return 2;
    }
    const std::string program = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    Newest(program, seconds);
    DeadCamera(program);
    Restart(program);
    Cancel(program);
    return 0;
}
