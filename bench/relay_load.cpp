// relay_load: many viewers of one multipart camera stream in one process
// and one thread (an epoll loop, tests/support/MultipartViewers.h), for
// nilo-relay's benchmark. After a warm-up it counts, over the measured
// seconds, every viewer's pictures (and checks each byte for byte against
// the camera's pictures, when given), their delays from the camera's send
// stamp to their last byte, and the CPU time and memory of the processes it
// is told to watch. One line of key=value figures on standard output.
//
//   relay_load PORT PATH VIEWERS WARMUP_S SECONDS [--frames DIR N]
//              [--send-log FILE | --fps F] [--watch PID]...
//
// --frames: the camera's pictures as camera_server --dump wrote them
// (DIR/frameK.jpg, K < N). --send-log: the camera's send log, for the
// pictures it sent during the measured seconds (the mean over its
// connections: every viewer's share is of that); --fps: without a log, the
// camera's rate stands for it. --watch: CPU seconds and resident memory of
// that process over the measured seconds.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MultipartViewers.h"

namespace {

using testsupport::MultipartViewers;

double CpuSecondsOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime
    // are the 14th and 15th of the line.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k)
        if (k >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ResidentKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

double Percentile(std::vector<std::int64_t>& values, double p) {
    if (values.empty()) return 0;
    const std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return static_cast<double>(values[k]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: relay_load PORT PATH VIEWERS WARMUP_S SECONDS [--frames DIR N] [--send-log FILE | --fps F] "
                     "[--watch PID]...\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string path = argv[2];
    const int count = std::atoi(argv[3]);
    const double warmup = std::atof(argv[4]);
    const double seconds = std::atof(argv[5]);
    std::vector<std::string> frames;
    std::string sendLog;
    double fps = 0;
    std::vector<int> watched;
    for (int i = 6; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--frames" && i + 2 < argc) {
            const std::string dir = argv[++i];
            const int n = std::atoi(argv[++i]);
            for (int k = 0; k < n; ++k) frames.push_back(ReadFile(dir + "/frame" + std::to_string(k) + ".jpg"));
        } else if (option == "--send-log" && i + 1 < argc) {
            sendLog = argv[++i];
        } else if (option == "--fps" && i + 1 < argc) {
            fps = std::atof(argv[++i]);
        } else if (option == "--watch" && i + 1 < argc) {
            watched.push_back(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "relay_load: unknown option %s\n", option.c_str());
            return 2;
        }
    }

    MultipartViewers viewers(port, path);
    if (!frames.empty()) viewers.ExpectPictures(frames);
    for (int k = 0; k < count; ++k) viewers.Add();
    using Clock = std::chrono::steady_clock;
    auto duration = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    viewers.Run(duration(warmup));

    // Measured: pictures sent from t0 until half a second before the end,
    // so that every one of them had the time to arrive.
    const std::int64_t t0 = MultipartViewers::MonotonicMicroseconds();
    const std::int64_t t1 = t0 + static_cast<std::int64_t>((seconds - 0.5) * 1e6);
    std::vector<double> cpuBefore;
    for (const int pid : watched) cpuBefore.push_back(CpuSecondsOf(pid));
    std::vector<long> resident;
    std::vector<std::size_t> counted(static_cast<std::size_t>(count), 0);
    std::vector<std::int64_t> delays;
    std::uint64_t partsAll = 0;
    std::uint64_t mismatched = 0;
    bool sampled = false;
    const auto start = Clock::now();
    viewers.Run(duration(seconds), [&](const MultipartViewers::Part& part) {
        ++partsAll;
        if (!frames.empty()) mismatched += !part.expected;
        if (!sampled && Clock::now() - start > duration(seconds / 2)) {
            for (const int pid : watched) resident.push_back(ResidentKiB(pid));
            sampled = true;
        }
        if (part.stampUs < t0 || part.stampUs >= t1) return;
        ++counted[part.viewer];
        delays.push_back(part.delayUs);
    });
    std::vector<double> cpu;
    for (std::size_t k = 0; k < watched.size(); ++k) cpu.push_back(CpuSecondsOf(watched[k]) - cpuBefore[k]);

    // Pictures the camera sent in the window, on each of its connections.
    std::map<long, std::uint64_t> sentOn;
    if (!sendLog.empty()) {
        std::ifstream log(sendLog);
        long connection = 0;
        long long seq = 0;
        long long monotonic = 0;
        long long wall = 0;
        while (log >> connection >> seq >> monotonic >> wall)
            if (monotonic >= t0 && monotonic < t1) ++sentOn[connection];
    }
    double sent = 0;
    for (const auto& entry : sentOn) sent += static_cast<double>(entry.second);
    if (!sentOn.empty()) sent /= static_cast<double>(sentOn.size());
    if (sendLog.empty()) sent = fps * static_cast<double>(t1 - t0) / 1e6;

    std::size_t failed = 0;
    for (std::size_t k = 0; k < viewers.Size(); ++k) failed += !viewers[k].failure.empty() || viewers[k].closed;
    std::vector<double> shares;
    for (const std::size_t c : counted) shares.push_back(sent > 0 ? static_cast<double>(c) / sent : 0);
    std::sort(shares.begin(), shares.end());
    const std::size_t keptUp = static_cast<std::size_t>(
        std::count_if(shares.begin(), shares.end(), [](double s) { return s >= 0.99; }));

    std::printf("viewers=%d parts=%llu mismatched=%llu failed=%zu sent=%.0f share_min=%.4f share_median=%.4f "
                "kept_up=%zu delay_p50_us=%.0f delay_p99_us=%.0f delay_max_us=%.0f",
                count, static_cast<unsigned long long>(partsAll), static_cast<unsigned long long>(mismatched), failed,
                sent, shares.empty() ? 0 : shares.front(), shares.empty() ? 0 : shares[shares.size() / 2], keptUp,
                Percentile(delays, 0.5), Percentile(delays, 0.99), Percentile(delays, 1.0));
    for (std::size_t k = 0; k < watched.size(); ++k)
        std::printf(" cpu_s_%d=%.2f rss_kib_%d=%ld", watched[k], cpu[k], watched[k],
                    k < resident.size() ? resident[k] : -1L);
    std::printf(" counted=%llu\n", static_cast<unsigned long long>(delays.size()));
    return failed == 0 && mismatched == 0 ? 0 : 1;
}
