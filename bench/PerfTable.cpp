// perf_table: how nilo's receive paths compare with references that do the
// same work, as one table of ratios measured in one run.
//
//   perf_table [--runs N]     (default 11)
//
// HTTP rows (loopback, from the bundled camera server at full speed):
//   64 MiB Content-Length body   GetData with 64 KiB (nilo_http_read), curl,
//                                and recv_floor (recv into 64 KiB, the floor)
//   1000 multipart parts of 100 KiB, the same three readers
//   the same parts in chunked transfer coding, the same three readers
//   64 MiB chunked body, the same three readers
// File rows (a 256 MiB file in the page cache): GetData against a plain
// read() loop with the same room: 1023 bytes, 64 KiB, 1 MiB.
// Camera rows (the camera stream of JPEG pictures at full speed): 3000
// large pictures (--large, about 94 KiB) and 20000 small ones (about
// 2.7 KB), each plain and in chunked coding, read by nilo_http_read, by
// nilo_part_read (whole parts through the reading interface, nilo_next), curl,
// ffmpeg (-f mpjpeg, the parts copied to a null output) and GStreamer
// (souphttpsrc ! multipartdemux ! fakesink); CPU per part and the ratios to
// nilo's. The empty body of these rows is a twin stream of one part, made
// by the same options, so that what remains is the cost of the other parts.
// Connecting: a 1 KiB body from a host whose first address ([::1]) drops
// connection attempts and whose second (127.0.0.1) serves, read by
// nilo_http_read (the host's addresses come from nilo_hosts_shim) and by curl
// (--resolve): the time to the body, which is the time to the first byte.
// HTTPS rows (a CA and a certificate for 127.0.0.1 made for the run with the
// openssl command; nilo trusts the CA through NILO_CA_FILE, curl through
// --cacert): a 64 MiB file from nginx over TLS and the 1000 parts from the
// camera server over TLS, nilo against curl; their CPU less that of an empty
// body over TLS, handshake included. The handshake: the time of an empty body
// over TLS less that of one over plain HTTP, for each reader.
//
// Every program runs as a process of its own, N times; the rounds alternate
// the programs (and reverse their order every other round), so that a change
// in the machine's load hits every side alike. A ratio is the median of the
// ratios of the same round. Times are the programs' own: the readers here
// print the seconds from before the connect (or open) to the last byte, and
// curl its time_total, so that starting a process does not count. CPU is the
// process's user + system time, less the median the same program takes for
// an empty body: what the body itself costs. System calls are counted with
// `perf stat -e raw_syscalls:sys_enter` in separate runs (median of three),
// less those of the empty body, per MiB of body (per part in the camera
// rows); without perf they are left out, and a reader that is not
// installed (curl, ffmpeg, GStreamer with its souphttpsrc and
// multipartdemux) is left out of the rows.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraFrame.h"

namespace {

constexpr unsigned long long kMiB = 1024 * 1024;
constexpr unsigned long long kBlobSize = 64 * kMiB;
constexpr unsigned long long kParts = 1000;
constexpr unsigned long long kPartSize = 100 * 1024;
constexpr unsigned long long kFileSize = 256 * kMiB;
constexpr int kCountRuns = 3;
// The camera rows: how many pictures, and how many distinct ones the server
// makes before it listens and then shows over and over.
constexpr unsigned long long kLargePictures = 3000;
constexpr unsigned long long kLargeRepeat = 100;
constexpr unsigned long long kSmallPictures = 20000;
constexpr unsigned long long kSmallRepeat = 1024;

std::string workFolder;
std::vector<pid_t> servers;
std::vector<int> droppingSockets;

void Cleanup() {
    for (pid_t pid : servers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    servers.clear();
    for (int fd : droppingSockets) ::close(fd);
    droppingSockets.clear();
    if (!workFolder.empty()) std::filesystem::remove_all(workFolder);
    workFolder.clear();
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "perf_table: %s\n", what.c_str());
    Cleanup();
    std::exit(1);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// ---- running one program ----

struct Outcome {
    std::string output;   // its standard output
    double cpu = 0;       // user + system seconds of the process
    long long calls = -1; // system calls, when counted
};

// Starts the program with its output and errors written to the two files;
// the process id, or -1 when it could not be forked. A program that cannot
// be run exits 127.
pid_t Start(std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Runs argv to its end with its standard output collected; with `count`, under
// perf stat, which counts the system calls of the program and its threads.
Outcome Run(std::vector<std::string> argv, bool count) {
    const std::string counts = workFolder + "/calls.txt";
    if (count) {
        argv.insert(argv.begin(), {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", counts, "--"});
    }
    const std::string out = workFolder + "/out.txt";
    const std::string err = workFolder + "/err.txt";
    const pid_t pid = Start(argv, out, err);
    if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) Fail(std::string("wait4: ") + std::strerror(errno));
    std::string command;
    for (const std::string& a : argv) command += a + " ";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail(command + "failed (status " + std::to_string(status) + "): " + ReadText(err).substr(0, 400));
    }
    Outcome outcome;
    outcome.output = ReadText(out);
    outcome.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (count) {
        std::istringstream lines(ReadText(counts));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("raw_syscalls:sys_enter") != std::string::npos) outcome.calls = std::atoll(line.c_str());
        }
        if (outcome.calls < 0) Fail("no system call count from perf for " + command);
    }
    return outcome;
}

bool Works(std::vector<std::string> argv) {
    const pid_t pid = Start(argv, "/dev/null", "/dev/null");
    if (pid < 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the readers ----

// One reader of a row: how to run it on a source, and what it reports.
struct Reader {
    std::string name;
    std::function<std::vector<std::string>(const std::string& source)> command;
    // Its own seconds and the bytes it got, from its output.
    std::function<bool(const std::string& output, double& seconds, unsigned long long& bytes)> parse;
};

bool ParseHttp(const std::string& output, double& seconds, unsigned long long& bytes) {
    return std::sscanf(output.c_str(), "bytes=%llu elapsed=%lf", &bytes, &seconds) == 2;
}

// file_read_bench --child reports "seconds bytes" as its last line (a file
// source prints its "url path: " line first).
bool ParseFile(const std::string& output, double& seconds, unsigned long long& bytes) {
    const size_t end = output.find_last_not_of('\n');
    if (end == std::string::npos) return false;
    const size_t start = output.rfind('\n', end);
    const std::string last = output.substr(start == std::string::npos ? 0 : start + 1);
    return std::sscanf(last.c_str(), "%lf %llu", &seconds, &bytes) == 2;
}

Reader HttpReader(const std::string& name, const std::string& program) {
    return {name, [program](const std::string& url) { return std::vector<std::string>{program, url}; }, ParseHttp};
}

Reader Curl() {
    return {"curl",
            [](const std::string& url) {
                return std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-w",
                                                "bytes=%{size_download} elapsed=%{time_total}\n", url};
            },
            ParseHttp};
}

// A listener on [::1]:port that never accepts, its backlog filled by
// connections of its own, so that further attempts to it are dropped, like
// those to a host behind a dead route. False where there is no IPv6 loopback
// or the system refuses the attempts instead.
bool DropAttemptsTo(int port) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    droppingSockets.push_back(listener);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0) {
        return false;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int filler = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) return false;
        droppingSockets.push_back(filler);
        if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            return false;
        }
        pollfd entry{filler, POLLOUT, 0};
        if (::poll(&entry, 1, 200) == 0) return true;  // this attempt went unanswered
    }
    return false;
}

// The readers of the connecting row: the host camera.test has the addresses
// [::1] and 127.0.0.1, in that order, on the port.
Reader NiloThroughShim() {
    return {"nilo",
            [](const std::string& url) {
                return std::vector<std::string>{"env", "LD_PRELOAD=" NILO_HOSTS_SHIM,
                                                "NILO_HOSTS=camera.test=::1,127.0.0.1", NILO_HTTP_READ, url};
            },
            ParseHttp};
}

// curl over TLS, trusting the run's CA.
Reader CurlTLS(const std::string& ca) {
    return {"curl",
            [ca](const std::string& url) {
                return std::vector<std::string>{"curl", "-s", "--cacert", ca, "-o", "/dev/null", "-w",
                                                "bytes=%{size_download} elapsed=%{time_total}\n", url};
            },
            ParseHttp};
}

Reader CurlResolving(int port) {
    Reader curl = Curl();
    const auto command = curl.command;
    curl.command = [port, command](const std::string& url) {
        std::vector<std::string> argv = command(url);
        argv.insert(argv.begin() + 1, {"--resolve", "camera.test:" + std::to_string(port) + ":[::1],127.0.0.1"});
        return argv;
    };
    return curl;
}

// Its own progress report on its standard output: the last "frame=N" is
// how many parts it took (reported as the bytes).
Reader Ffmpeg() {
    return {"ffmpeg",
            [](const std::string& url) {
                return std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                                "-nostats", "-progress", "pipe:1", "-f", "mpjpeg", "-i", url,
                                                "-c", "copy", "-f", "null", "-"};
            },
            [](const std::string& output, double& seconds, unsigned long long& frames) {
                seconds = 0;
                const size_t at = output.rfind("\nframe=");
                return at != std::string::npos && std::sscanf(output.c_str() + at, "\nframe=%llu", &frames) == 1;
            }};
}

// It reports nothing; a stream that fails makes it exit with an error.
Reader GStreamer() {
    return {"gst",
            [](const std::string& url) {
                return std::vector<std::string>{"gst-launch-1.0", "-q", "souphttpsrc", "location=" + url, "!",
                                                "multipartdemux", "!", "fakesink"};
            },
            [](const std::string&, double& seconds, unsigned long long& bytes) {
                seconds = 0;
                bytes = 0;
                return true;
            }};
}

Reader FileReader(const std::string& mode, unsigned room) {
    return {mode == "nilo" ? "nilo" : "read()",
            [mode, room](const std::string& path) {
                return std::vector<std::string>{FILE_READ_BENCH, "--child", mode, std::to_string(room), path, "1"};
            },
            ParseFile};
}

// The TLS side of the run: a CA and a certificate for 127.0.0.1 made with
// the openssl command, and nginx serving a 64 MiB file and an empty one over
// TLS. Empty strings where a part is missing (no openssl, no nginx).
struct TLSPeers {
    std::string ca, certificate, key;
    std::string nginx;  // https://127.0.0.1:PORT
};

const char* kNginx = "/usr/sbin/nginx";

bool MakeCertificates(TLSPeers& tls) {
    const std::string w = workFolder + "/";
    const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509", "-days", "1", "-subj", "/CN=perf_table CA", "-keyout",
                                   w + "ca.key", "-out", w + "ca.pem"};
    ca.insert(ca.begin() + 2, newKey.begin(), newKey.end());
    std::vector<std::string> request = {"openssl", "req", "-new", "-subj", "/CN=127.0.0.1", "-keyout",
                                        w + "server.key", "-out", w + "server.csr"};
    request.insert(request.begin() + 2, newKey.begin(), newKey.end());
    std::ofstream(w + "server.ext") << "subjectAltName = IP:127.0.0.1\n";
    std::vector<std::string> sign = {"openssl", "x509", "-req", "-days", "1", "-in", w + "server.csr", "-CA",
                                     w + "ca.pem", "-CAkey", w + "ca.key", "-CAcreateserial", "-extfile",
                                     w + "server.ext", "-out", w + "server.pem"};
    if (!Works(ca) || !Works(request) || !Works(sign)) return false;
    tls.ca = w + "ca.pem";
    tls.certificate = w + "server.pem";
    tls.key = w + "server.key";
    return true;
}

int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("no free loopback port");
    ::close(s);
    return ntohs(address.sin_port);
}

bool Accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return ok;
}

// nginx in the foreground, serving www/ of the work folder over TLS.
void StartNginx(TLSPeers& tls) {
    const std::string w = workFolder;
    const int port = FreePort();
    std::filesystem::create_directories(w + "/www");
    std::ofstream(w + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << w << "/nginx.pid;\nerror_log " << w
        << "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << w << "/tmp;\n  proxy_temp_path " << w << "/tmp;\n  fastcgi_temp_path " << w
        << "/tmp;\n  uwsgi_temp_path " << w << "/tmp;\n  scgi_temp_path " << w << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    ssl_certificate " << tls.certificate << ";\n    ssl_certificate_key " << tls.key << ";\n"
        << "    root " << w << "/www;\n  }\n}\n";
    std::vector<std::string> argv = {kNginx, "-p", w + "/", "-e", w + "/nginx-error.log", "-c", w + "/nginx.conf"};
    const pid_t pid = Start(argv, w + "/nginx.out", w + "/nginx.err");
    if (pid < 0) Fail("fork");
    servers.push_back(pid);
    for (int i = 0; i < 200 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!Accepts(port)) Fail("nginx did not start: " + ReadText(w + "/nginx-error.log"));
    tls.nginx = "https://127.0.0.1:" + std::to_string(port);
}

// ---- the rows ----

struct Samples {
    std::vector<double> seconds, cpu;
    double emptyCpu = 0;    // median CPU on the empty source
    long long calls = -1;   // median system calls on the source, less those on the empty one
};

struct Row {
    std::string title;
    std::string source, emptySource;
    double mib;                            // MiB of body, for the calls per MiB
    std::vector<unsigned long long> bytes; // what each reader must report, 0: any
    std::vector<Reader> readers;           // the subject first, then its references
    std::vector<Samples> samples;
    unsigned long long parts = 0;          // camera rows: parts more than in the twin stream
};

void Measure(Row& row, size_t r, bool count) {
    const Reader& reader = row.readers[r];
    const Outcome o = Run(reader.command(row.source), count);
    double seconds = 0;
    unsigned long long bytes = 0;
    if (!reader.parse(o.output, seconds, bytes)) Fail(row.title + ", " + reader.name + ": no result in: " + o.output);
    if (row.bytes[r] != 0 && bytes != row.bytes[r]) {
        Fail(row.title + ", " + reader.name + ": got " + std::to_string(bytes) + " bytes, not " +
             std::to_string(row.bytes[r]));
    }
    row.samples[r].seconds.push_back(seconds);
    row.samples[r].cpu.push_back(o.cpu);
}

// Median, over the rounds, of subject / reference for one quantity.
double RoundRatio(const Row& row, size_t ref, bool cpu) {
    const Samples& a = row.samples[0];
    const Samples& b = row.samples[ref];
    std::vector<double> ratios;
    for (size_t i = 0; i < a.seconds.size() && i < b.seconds.size(); ++i) {
        const double x = cpu ? a.cpu[i] - a.emptyCpu : a.seconds[i];
        const double y = cpu ? b.cpu[i] - b.emptyCpu : b.seconds[i];
        if (y > 0) ratios.push_back(x / y);
    }
    return Median(ratios);
}

std::string LoadAverage() {
    std::string text = ReadText("/proc/loadavg");
    std::istringstream fields(text);
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Starts the camera server with the options on a free loopback port and
// returns the port.
std::string StartServer(const std::vector<std::string>& options, const std::string& name) {
    const std::string log = workFolder + "/" + name + ".log";
    std::vector<std::string> argv = {CAMERA_SERVER, "--port", "0", "--fps", "0", "--exit-after", "3600"};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork");
    if (pid == 0) {
        const int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(o, STDERR_FILENO);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    servers.push_back(pid);
    // A server that makes its pictures first takes a while on a busy machine.
    for (int i = 0; i < 1200; ++i) {
        const std::string text = ReadText(log);
        const size_t at = text.find("listening on ");
        const size_t end = text.find('\n', at);
        if (at != std::string::npos && end != std::string::npos) return text.substr(at + 13, end - at - 13);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fail("the camera server did not start: " + ReadText(log));
}

void CreateFile(const std::string& path, unsigned long long size) {
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (unsigned long long done = 0; done < size; done += kMiB) out.write(block.data(), kMiB);
    if (!out.flush()) Fail("cannot write " + path);
    out.close();
    // Read once, so that the file is in the page cache before anything is timed.
    std::ifstream in(path, std::ios::binary);
    while (in.read(block.data(), kMiB)) {
    }
}

std::string Cell(double value, const char* format = "%.2f") {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string CallsPerMiB(const Row& row, size_t r) {
    if (r >= row.samples.size() || row.samples[r].calls < 0) return "n/a";
    const double perMiB = static_cast<double>(row.samples[r].calls) / row.mib;
    return Cell(perMiB, perMiB < 10 ? "%.1f" : "%.0f");
}

// The position of the named reader in the row, or -1 when it is not there.
int ReaderIndex(const Row& row, const std::string& name) {
    for (size_t r = 0; r < row.readers.size(); ++r)
        if (row.readers[r].name == name) return static_cast<int>(r);
    return -1;
}

// The bytes nilo delivers for the camera stream: each picture with its
// 4-byte length.
unsigned long long CameraBytes(unsigned long long pictures, unsigned long long repeat, CameraFrame::Size size) {
    std::vector<unsigned long long> sizes;
    for (unsigned long long k = 0; k < repeat; ++k) sizes.push_back(CameraFrame::jpeg(k, size).size() + 4);
    unsigned long long bytes = 0;
    for (unsigned long long k = 0; k < pictures; ++k) bytes += sizes[k % repeat];
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 11;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: perf_table [--runs N]\n");
            return 2;
        }
    }
    if (runs < 1) runs = 1;

    std::string folder = (std::filesystem::temp_directory_path() / "nilo-perf-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) Fail("mkdtemp");
    workFolder = folder;

    const bool haveCurl = Works({"curl", "--version"});
    const bool havePerf = Works({"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", "/dev/null", "--", "true"});
    const bool haveFfmpeg = Works({"ffmpeg", "-hide_banner", "-version"});
    const bool haveGStreamer = Works({"gst-launch-1.0", "--version"}) &&
                               Works({"gst-inspect-1.0", "--exists", "souphttpsrc"}) &&
                               Works({"gst-inspect-1.0", "--exists", "multipartdemux"});
    const std::string loadBefore = LoadAverage();

    const std::string blob = std::to_string(kBlobSize);
    const std::string plain = "http://127.0.0.1:" +
                              StartServer({"--blob-size", blob, "--parts", std::to_string(kParts), "--part-size",
                                           std::to_string(kPartSize)},
                                          "plain");
    const std::string chunked =
        "http://127.0.0.1:" + StartServer({"--blob-size", blob, "--parts", std::to_string(kParts), "--part-size",
                                           std::to_string(kPartSize), "--chunked"},
                                          "chunked");
    const std::string empty = "http://127.0.0.1:" + StartServer({"--blob-size", "0"}, "empty") + "/blob";

    // The TLS rows' peers; nilo trusts their CA through NILO_CA_FILE, which
    // every reader started from here inherits.
    TLSPeers tls;
    std::string tlsParts;
    const bool haveTLS = std::filesystem::exists(kNginx) && MakeCertificates(tls);
    if (haveTLS) {
        ::setenv("NILO_CA_FILE", tls.ca.c_str(), 1);
        std::filesystem::create_directories(workFolder + "/www");
        CreateFile(workFolder + "/www/64MiB.bin", kBlobSize);
        CreateFile(workFolder + "/www/empty.bin", 0);
        StartNginx(tls);
        tlsParts = "https://127.0.0.1:" +
                   StartServer({"--parts", std::to_string(kParts), "--part-size", std::to_string(kPartSize),
                                "--tls-cert", tls.certificate, "--tls-key", tls.key},
                               "tls") +
                   "/parts";
    }

    // The camera streams and their twins of one part.
    struct CameraStream {
        std::string title;
        unsigned long long pictures, repeat;
        CameraFrame::Size size;
        bool chunked;
    };
    const CameraStream cameraStreams[] = {
        {"3000 JPEGs of ~94 KiB", kLargePictures, kLargeRepeat, CameraFrame::Size::Large, false},
        {"  the same, chunked", kLargePictures, kLargeRepeat, CameraFrame::Size::Large, true},
        {"20000 JPEGs of ~2.7 KB", kSmallPictures, kSmallRepeat, CameraFrame::Size::Small, false},
        {"  the same, chunked", kSmallPictures, kSmallRepeat, CameraFrame::Size::Small, true},
    };
    // nilo_next: the reading interface's whole parts, against GetData's bytes.
    std::vector<Reader> cameraReaders = {HttpReader("nilo", NILO_HTTP_READ), HttpReader("nilo_next", NILO_PART_READ)};
    if (haveCurl) cameraReaders.push_back(Curl());
    if (haveFfmpeg) cameraReaders.push_back(Ffmpeg());
    if (haveGStreamer) cameraReaders.push_back(GStreamer());
    std::vector<Row> cameraRows;
    for (const CameraStream& stream : cameraStreams) {
        std::vector<std::string> options = {"--repeat", std::to_string(stream.repeat)};
        if (stream.size == CameraFrame::Size::Large) options.push_back("--large");
        if (stream.chunked) options.push_back("--chunked");
        std::vector<std::string> full = options, twin = options;
        full.insert(full.end(), {"--frames", std::to_string(stream.pictures)});
        twin.insert(twin.end(), {"--frames", "1"});
        const std::string name = "camera" + std::to_string(cameraRows.size());
        Row row{stream.title,
                "http://127.0.0.1:" + StartServer(full, name) + "/camera.mjpg",
                "http://127.0.0.1:" + StartServer(twin, name + "-twin") + "/camera.mjpg",
                0,
                std::vector<unsigned long long>(cameraReaders.size(), 0),
                cameraReaders,
                {},
                stream.pictures - 1};
        row.bytes[0] = row.bytes[1] = CameraBytes(stream.pictures, stream.repeat, stream.size);
        const int ffmpeg = ReaderIndex(row, "ffmpeg");
        if (ffmpeg >= 0) row.bytes[static_cast<size_t>(ffmpeg)] = stream.pictures;
        cameraRows.push_back(std::move(row));
    }

    const std::string file = workFolder + "/256MiB.bin";
    const std::string emptyFile = workFolder + "/empty.bin";
    CreateFile(file, kFileSize);
    CreateFile(emptyFile, 0);

    std::vector<Reader> httpReaders = {HttpReader("nilo", NILO_HTTP_READ), HttpReader("floor", RECV_FLOOR)};
    if (haveCurl) httpReaders.insert(httpReaders.begin() + 1, Curl());
    auto httpBytes = [&](unsigned long long nilo, unsigned long long others) {
        std::vector<unsigned long long> bytes(httpReaders.size(), others);
        bytes[0] = nilo;
        return bytes;
    };
    const double partsMiB = static_cast<double>(kParts * kPartSize) / kMiB;
    std::vector<Row> rows = {
        // nilo reports each part's 4-byte length ahead of its bytes.
        {"64 MiB Content-Length body", plain + "/blob", empty, 64, httpBytes(kBlobSize, kBlobSize), httpReaders, {}},
        {"1000 parts of 100 KiB", plain + "/parts", empty, partsMiB, httpBytes(kParts * (kPartSize + 4), 0),
         httpReaders, {}},
        {"1000 parts, chunked", chunked + "/parts", empty, partsMiB, httpBytes(kParts * (kPartSize + 4), 0),
         httpReaders, {}},
        {"64 MiB chunked body", chunked + "/blob", empty, 64, httpBytes(kBlobSize, 0), httpReaders, {}},
    };
    constexpr size_t kHttpRows = 4;
    if (haveCurl) rows[3].bytes[1] = kBlobSize;  // curl decodes the chunks too; the floor counts them
    for (unsigned room : {1023u, 65536u, 1u << 20}) {
        const std::string label = room == 1023 ? "1023 B" : room == 65536 ? "64 KiB" : "1 MiB";
        rows.push_back({"file, " + label + " buffer", file, emptyFile, static_cast<double>(kFileSize) / kMiB,
                        {kFileSize, kFileSize}, {FileReader("nilo", room), FileReader("plain", room)}, {}});
    }
    const size_t fileEnd = rows.size();
    std::vector<Reader> tlsReaders = {HttpReader("nilo", NILO_HTTP_READ)};
    if (haveCurl) tlsReaders.push_back(CurlTLS(tls.ca));
    if (haveTLS) {
        std::vector<unsigned long long> blobBytes(tlsReaders.size(), kBlobSize);
        std::vector<unsigned long long> partBytes(tlsReaders.size(), 0);
        partBytes[0] = kParts * (kPartSize + 4);
        const std::string tlsEmpty = tls.nginx + "/empty.bin";
        rows.push_back({"64 MiB over TLS (nginx)", tls.nginx + "/64MiB.bin", tlsEmpty, 64, blobBytes, tlsReaders, {}});
        rows.push_back({"1000 parts over TLS", tlsParts, tlsEmpty, partsMiB, partBytes, tlsReaders, {}});
    }
    const size_t firstCameraRow = rows.size();
    for (Row& row : cameraRows) rows.push_back(std::move(row));
    for (Row& row : rows) row.samples.resize(row.readers.size());

    // The connecting row: a 1 KiB body behind a host whose first address
    // drops connection attempts. Only time counts here.
    const std::string connectPort = StartServer({"--blob-size", "1024"}, "connect");
    std::optional<Row> connecting;
    if (DropAttemptsTo(std::stoi(connectPort))) {
        std::vector<Reader> readers = {NiloThroughShim()};
        if (haveCurl) readers.push_back(CurlResolving(std::stoi(connectPort)));
        connecting = Row{"[::1] drops, 127.0.0.1 serves",
                         "http://camera.test:" + connectPort + "/blob",
                         "",
                         0,
                         std::vector<unsigned long long>(readers.size(), 1024),
                         readers,
                         {}};
        connecting->samples.resize(readers.size());
    }

    std::fprintf(stderr, "perf_table: %d rounds", runs);
    for (int round = 0; round < runs; ++round) {
        for (Row& row : rows) {
            for (size_t k = 0; k < row.readers.size(); ++k) {
                Measure(row, round % 2 == 0 ? k : row.readers.size() - 1 - k, false);
            }
        }
        for (size_t k = 0; connecting && k < connecting->readers.size(); ++k) {
            Measure(*connecting, round % 2 == 0 ? k : connecting->readers.size() - 1 - k, false);
        }
        std::fprintf(stderr, " %d", round + 1);
    }
    std::fprintf(stderr, "\n");

    // What each reader costs on an empty body, and the system calls.
    for (Row& row : rows) {
        for (size_t r = 0; r < row.readers.size(); ++r) {
            Samples& s = row.samples[r];
            std::vector<double> emptyCpu;
            std::vector<double> calls;
            for (int i = 0; i < runs; ++i) emptyCpu.push_back(Run(row.readers[r].command(row.emptySource), false).cpu);
            s.emptyCpu = Median(emptyCpu);
            if (!havePerf) continue;
            std::vector<double> emptyCalls;
            for (int i = 0; i < kCountRuns; ++i) {
                calls.push_back(static_cast<double>(Run(row.readers[r].command(row.source), true).calls));
                emptyCalls.push_back(static_cast<double>(Run(row.readers[r].command(row.emptySource), true).calls));
            }
            s.calls = static_cast<long long>(Median(calls) - Median(emptyCalls));
        }
    }
    // The handshake: an empty body over TLS against one over plain HTTP, in
    // alternating rounds, for each reader.
    std::vector<double> handshakeMs;
    if (haveTLS) {
        for (size_t r = 0; r < tlsReaders.size(); ++r) {
            std::vector<double> overTLS, plainHTTP;
            for (int i = 0; i < runs; ++i) {
                for (int k = 0; k < 2; ++k) {
                    const bool secure = (i + k) % 2 == 0;
                    const Reader& reader = secure ? tlsReaders[r] : httpReaders[r];
                    const Outcome o = Run(reader.command(secure ? tls.nginx + "/empty.bin" : empty), false);
                    double seconds = 0;
                    unsigned long long bytes = 0;
                    if (!reader.parse(o.output, seconds, bytes)) Fail("empty body: no result in: " + o.output);
                    (secure ? overTLS : plainHTTP).push_back(seconds);
                }
            }
            handshakeMs.push_back((Median(overTLS) - Median(plainHTTP)) * 1000);
        }
    }
    const std::string loadAfter = LoadAverage();
    Cleanup();

    // ---- the table ----
    std::printf("nilo against references, medians of %d alternating rounds (ratios below 1: nilo takes less)\n",
                runs);
    std::printf("load average (1, 5, 15 min): %s before, %s after\n\n", loadBefore.c_str(), loadAfter.c_str());
    const size_t curl = haveCurl ? 1 : 0;
    const size_t floor = haveCurl ? 2 : 1;
    std::printf("%-28s %10s %10s %10s   %-24s\n", "HTTP on loopback", "time", "time", "cpu", "system calls per MiB");
    std::printf("%-28s %10s %10s %10s   %7s %7s %7s\n", "(64 KiB GetData buffer)", "nilo/curl", "nilo/floor",
                "nilo/curl", "nilo", "curl", "floor");
    for (size_t i = 0; i < kHttpRows; ++i) {
        const Row& row = rows[i];
        std::printf("%-28s %10s %10s %10s   %7s %7s %7s\n", row.title.c_str(),
                    haveCurl ? Cell(RoundRatio(row, curl, false)).c_str() : "n/a",
                    Cell(RoundRatio(row, floor, false)).c_str(),
                    haveCurl ? Cell(RoundRatio(row, curl, true)).c_str() : "n/a", CallsPerMiB(row, 0).c_str(),
                    haveCurl ? CallsPerMiB(row, curl).c_str() : "n/a", CallsPerMiB(row, floor).c_str());
    }
    std::printf("\n%-28s %10s %10s %10s   %7s %7s\n", "file (256 MiB, page cache)", "time", "", "", "nilo",
                "read()");
    std::printf("%-28s %10s %10s %10s\n", "", "nilo/read()", "", "");
    for (size_t i = kHttpRows; i < fileEnd; ++i) {
        const Row& row = rows[i];
        std::printf("%-28s %10s %10s %10s   %7s %7s\n", row.title.c_str(), Cell(RoundRatio(row, 1, false)).c_str(), "",
                    "", CallsPerMiB(row, 0).c_str(), CallsPerMiB(row, 1).c_str());
    }
    if (haveTLS) {
        std::printf("\n%-28s %10s %10s %10s   %-24s\n", "HTTPS on loopback", "time", "cpu", "", "system calls per MiB");
        std::printf("%-28s %10s %10s %10s   %7s %7s\n", "(64 KiB GetData buffer)", "nilo/curl", "nilo/curl", "", "nilo",
                    "curl");
        for (size_t i = fileEnd; i < firstCameraRow; ++i) {
            const Row& row = rows[i];
            std::printf("%-28s %10s %10s %10s   %7s %7s\n", row.title.c_str(),
                        haveCurl ? Cell(RoundRatio(row, 1, false)).c_str() : "n/a",
                        haveCurl ? Cell(RoundRatio(row, 1, true)).c_str() : "n/a", "", CallsPerMiB(row, 0).c_str(),
                        haveCurl ? CallsPerMiB(row, 1).c_str() : "n/a");
        }
        std::printf("%-28s nilo %.1f ms", "TLS handshake", handshakeMs[0]);
        if (haveCurl) std::printf(", curl %.1f ms", handshakeMs[1]);
        std::printf(" (an empty body over TLS less one over plain HTTP)\n");
    }

    // The camera rows: CPU per part of every reader, nilo's ratio to each
    // of the others, and system calls per part.
    const char* const peers[] = {"curl", "ffmpeg", "gst"};
    std::printf("\n%-28s %-27s   %-33s   %s\n", "camera stream on loopback", "cpu per part (us)",
                "cpu ratio", "system calls per part");
    std::printf("%-28s %6s %6s %6s %6s   %10s %11s %10s   %5s %5s %6s %5s\n", "(64 KiB GetData buffer)", "nilo",
                "curl", "ffmpeg", "gst", "nilo/curl", "nilo/ffmpeg", "nilo/gst", "nilo", "curl", "ffmpeg", "gst");
    for (size_t i = firstCameraRow; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const double parts = static_cast<double>(row.parts);
        auto perPart = [&](int r) {
            if (r < 0) return std::string("n/a");
            const Samples& s = row.samples[static_cast<size_t>(r)];
            return Cell((Median(s.cpu) - s.emptyCpu) / parts * 1e6, "%.1f");
        };
        auto ratio = [&](int r) { return r < 0 ? std::string("n/a") : Cell(RoundRatio(row, static_cast<size_t>(r), true)); };
        auto calls = [&](int r) {
            if (r < 0 || row.samples[static_cast<size_t>(r)].calls < 0) return std::string("n/a");
            return Cell(static_cast<double>(row.samples[static_cast<size_t>(r)].calls) / parts, "%.1f");
        };
        std::printf("%-28s %6s", row.title.c_str(), perPart(0).c_str());
        for (const char* peer : peers) std::printf(" %6s", perPart(ReaderIndex(row, peer)).c_str());
        std::printf("   %10s %11s %10s", ratio(ReaderIndex(row, "curl")).c_str(), ratio(ReaderIndex(row, "ffmpeg")).c_str(),
                    ratio(ReaderIndex(row, "gst")).c_str());
        std::printf("   %5s", calls(0).c_str());
        std::printf(" %5s %6s %5s\n", calls(ReaderIndex(row, "curl")).c_str(), calls(ReaderIndex(row, "ffmpeg")).c_str(),
                    calls(ReaderIndex(row, "gst")).c_str());
    }

    // The same camera rows as whole parts through the reading interface
    // (nilo_next) against GetData's bytes.
    std::printf("\n%-28s %-19s   %-14s   %s\n", "whole parts (nilo_next)", "cpu per part (us)", "cpu ratio",
                "system calls per part");
    std::printf("%-28s %9s %9s   %14s   %9s %9s\n", "", "nilo_next", "GetData", "nilo_next/Get", "nilo_next",
                "GetData");
    for (size_t i = firstCameraRow; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const int next = ReaderIndex(row, "nilo_next");
        if (next < 0) continue;
        const double parts = static_cast<double>(row.parts);
        auto perPart = [&](size_t r) {
            const Samples& s = row.samples[r];
            return Cell((Median(s.cpu) - s.emptyCpu) / parts * 1e6, "%.1f");
        };
        auto calls = [&](size_t r) {
            if (row.samples[r].calls < 0) return std::string("n/a");
            return Cell(static_cast<double>(row.samples[r].calls) / parts, "%.1f");
        };
        const double getDataToNext = RoundRatio(row, static_cast<size_t>(next), true);
        std::printf("%-28s %9s %9s   %14s   %9s %9s\n", row.title.c_str(), perPart(static_cast<size_t>(next)).c_str(),
                    perPart(0).c_str(), getDataToNext > 0 ? Cell(1.0 / getDataToNext).c_str() : "n/a",
                    calls(static_cast<size_t>(next)).c_str(), calls(0).c_str());
    }

    std::printf("\n%-28s %10s %10s %10s\n", "connecting, 1 KiB body", "time", "time (ms)", "");
    std::printf("%-28s %10s %10s %10s\n", "(host: [::1], 127.0.0.1)", "nilo/curl", "nilo", "curl");
    if (connecting) {
        const bool curlThere = connecting->readers.size() > 1;
        std::printf("%-28s %10s %10s %10s\n", connecting->title.c_str(),
                    curlThere ? Cell(RoundRatio(*connecting, 1, false)).c_str() : "n/a",
                    Cell(Median(connecting->samples[0].seconds) * 1000, "%.0f").c_str(),
                    curlThere ? Cell(Median(connecting->samples[1].seconds) * 1000, "%.0f").c_str() : "n/a");
    } else {
        std::printf("left out: no IPv6 loopback here whose listener drops connection attempts\n");
    }

    // The medians behind the ratios, for reference.
    std::printf("\nmedians: time (ms) / cpu less the empty body's (ms)\n");
    for (const Row& row : rows) {
        std::printf("  %-28s", row.title.c_str());
        for (size_t r = 0; r < row.readers.size(); ++r) {
            const Samples& s = row.samples[r];
            // ffmpeg and GStreamer do not report their own time.
            const double seconds = Median(s.seconds);
            std::printf("  %s %s / %.1f", row.readers[r].name.c_str(), seconds > 0 ? Cell(seconds * 1000, "%.1f").c_str() : "-",
                        (Median(s.cpu) - s.emptyCpu) * 1000);
        }
        std::printf("\n");
    }
    auto perPart = [&](const Samples& s) { return (Median(s.cpu) - s.emptyCpu) / kParts * 1e6; };
    if (haveCurl) {
        const Row& parts = rows[1];
        std::printf("  cpu per part: nilo %.1f us, curl %.1f us, floor %.1f us\n", perPart(parts.samples[0]),
                    perPart(parts.samples[curl]), perPart(parts.samples[floor]));
    }
    // The same parts through the chunked layer first, for nilo.
    const Samples& plainParts = rows[1].samples[0];
    const Samples& chunkedParts = rows[2].samples[0];
    std::printf("  nilo, chunked parts against plain: %.0f against %.0f parts/s, cpu per part %.1f against %.1f us\n",
                kParts / Median(chunkedParts.seconds), kParts / Median(plainParts.seconds), perPart(chunkedParts),
                perPart(plainParts));
    if (!haveCurl) std::printf("\ncurl is not installed: its columns are left out\n");
    if (!haveFfmpeg) std::printf("\nffmpeg is not installed: its columns are left out\n");
    if (!haveGStreamer)
        std::printf("\ngst-launch-1.0 with souphttpsrc and multipartdemux (gstreamer1.0-tools, "
                    "gstreamer1.0-plugins-good) is not installed: its columns are left out\n");
    if (!havePerf) std::printf("\nperf stat cannot count raw_syscalls:sys_enter here: no system call counts\n");
    if (!haveTLS) std::printf("\nnginx or the openssl command is missing: no HTTPS rows\n");
    return 0;
}
