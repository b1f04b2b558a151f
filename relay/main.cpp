// nilo-relay: reads cameras through the nilo library, each once, and serves
// them to any number of viewers over HTTP or HTTPS: every camera as a
// multipart stream and as its latest picture, /status.json, and a page that
// shows them all.

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "CameraConfig.h"
#include "CameraFeed.h"
#include "PasswordFile.h"
#include "RelayOptions.h"
#include "RelayServer.h"

namespace {

// These match the exit codes the help text lists.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// A camera name longer than this is refused by ValidName.
constexpr std::size_t kLongestName = 64;

const char* const kUsageText = "usage: nilo-relay --camera NAME=URL [options]   (nilo-relay --help lists them)\n";

// Every usage error goes to stderr with the short usage line and exits with code 2.
int UsageError(const std::string& reason) {
    std::fprintf(stderr, "nilo-relay: %s\n%s", reason.c_str(), kUsageText);
    return kUsage;
}

// The first line of the file (an empty one refused: no login takes it).
bool ReadPasswordFile(const std::string& name, std::string& password, std::string& reason) {
    // An empty first line is refused here, for both viewer and camera passwords.
    if (!PasswordFile::Read(name, password, reason)) return false;
    if (password.empty()) {
        reason = "the password file " + name + " starts with an empty line";
        return false;
    }
    return true;
}

// A camera's name is a path segment of its resources and an id in the page.
bool ValidName(const std::string& name) {
    // "." and ".." are refused because the name becomes a path segment such as
    // /cameras/NAME/latest.jpg. The characters allowed also need no escaping in a URL or a page
    // id.
    if (name.empty() || name.size() > kLongestName || name == "." || name == "..") return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
           std::string::npos;
}

// "NAME=VALUE" into its two halves.
bool SplitPair(const std::string& text, std::string& name, std::string& value) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// "HOST:PORT", "[V6]:PORT"; the host numeric.
bool ParseListen(const std::string& text, std::string& host, unsigned short& port, std::string& reason) {
    // The last colon separates the port, so IPv6 colons stay with the host. For example,
    // "[::1]:8090" gives host "::1" and port 8090.
    const std::size_t colon = text.rfind(':');
    // The reason is set before any check, so every false return below carries it.
    reason = "--listen needs ADDRESS:PORT with a numeric address (127.0.0.1:8090, [::1]:8090), not \"" + text + "\"";
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    const std::string digits = text.substr(colon + 1);
    // At most 5 digits keeps std::stoul in range; 65535 is then the real bound. A port of 0 is
    // accepted and lets Listen pick one.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(digits);
    if (number > 65535) return false;
    port = static_cast<unsigned short>(number);
    boost::system::error_code error;
    // make_address only parses numeric addresses, so a host name is refused here.
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) return false;
    // A brace-less IPv6 address would have lost its last group to the port.
    if (address.is_v6() && text.front() != '[') return false;
    return true;
}

bool Loopback(const std::string& host) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) return false;
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

// Seconds for a time option: above 0, at most a day.
std::string CheckSeconds(std::string& text) {
    double value = 0;
    std::size_t used = 0;
    try {
        // std::stod throws on text with no number, which is then treated like no digits used.
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole text must be the number, so "10s" is refused. !(value > 0) also refuses NaN.
    // Returning an empty string is CLI11's sign that the value is valid.
    if (used == 0 || used != text.size() || !(value > 0) || value > 86400)
        return "needs a number of seconds above 0 (at most 86400), not \"" + text + "\"";
    return std::string();
}

// The cameras of a configuration file: a table each, read by the camera
// table parser nilo-grab uses, with the keys that concern reading a camera
// (those that concern saving pictures are passed over). Throws
// CameraConfig::Error, and std::runtime_error for a password file.
std::vector<CameraSettings> ConfiguredCameras(const std::string& path, bool onDemand) {
    // Config cameras default to reconnecting and a 10-second stall, unless a table sets its own
    // values.
    CameraConfig defaults;
    defaults.reconnect = true;
    defaults.stall = 10;
    CameraConfig::Rules rules;
    rules.program = "nilo-relay";
    rules.accepted = CameraConfig::kReadingKeys;
    rules.ignored = CameraConfig::kRecordingKeys;
    std::vector<CameraSettings> cameras;
    for (const CameraConfig& table : CameraConfig::Load(path, defaults, rules)) {
        CameraSettings camera;
        camera.name = table.camera;
        if (!ValidName(camera.name))
            throw CameraConfig::Error(path, 0, "cameras." + camera.name,
                                      "a camera's name is 1 to 64 letters, digits, '.', '_' or '-'");
        camera.url = table.url;
        if (table.user) camera.user = *table.user;
        if (table.passwordFile) {
            std::string reason;
            if (!ReadPasswordFile(*table.passwordFile, camera.password, reason))
                throw CameraConfig::Error("", 0, table.Where(CameraKey::PasswordFile), reason);
        }
        camera.pins = table.pins;
        if (table.caFile) camera.caFile = *table.caFile;
        camera.headers = table.headers;
        // every and stall are seconds in the file and milliseconds in the settings; for example,
        // every = 0.5 becomes 500 ms.
        camera.pollMs = static_cast<int>(table.every * 1000);
        camera.fps = table.fps;
        camera.reconnect = table.reconnect;
        camera.stallMs = static_cast<int>(table.stall * 1000);
        camera.onDemand = onDemand;
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

RelayOptions::Duration Seconds(double seconds) {
    // The cast truncates toward zero to Duration's tick.
    return std::chrono::duration_cast<RelayOptions::Duration>(std::chrono::duration<double>(seconds));
}

// Room for every connection the relay may hold, when the system allows it.
void RaiseDescriptorLimit(std::size_t needed) {
    rlimit limit{};
    // Only the soft limit is raised, and only when it is below the need. If either call fails, the
    // process runs with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    // Example: need 400, soft 256, hard 1024 gives 400. With a hard limit of 300 the soft limit
    // becomes 300.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(limit.rlim_max, needed);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    RelayOptions options;
    // Loopback is the default, which needs no login.
    std::string listen = "127.0.0.1:8090";
    std::vector<std::string> streamCameras;
    std::vector<std::string> snapshotCameras;
    std::vector<std::string> cameraUsers;
    std::vector<std::string> cameraPasswordFiles;
    int pollMs = 1000;
    bool onDemand = false;
    double linger = 10;
    double viewerTimeout = 30;
    std::string viewerPasswordFile;
    std::string passwordArgument;
    std::string configFile;
    bool noAuth = false;

    CLI::App app{
        "Reads cameras through the nilo library, each once, and serves them to any number of viewers:\n"
        "  /cameras/NAME/stream.mjpg  the camera's pictures as a multipart/x-mixed-replace stream\n"
        "  /cameras/NAME/latest.jpg   its newest picture\n"
        "  /status.json               every camera's state and figures\n"
        "  /                          a page that shows every camera\n"
        "It listens on loopback unless told otherwise; any other address needs --viewer-user\n"
        "with --viewer-password-file (or --no-auth). Ctrl-C or SIGTERM: viewers get the picture\n"
        "being sent, then the end of their stream.\n"
        "Exit codes: 0 stopped, 1 failed (it could not listen, say), 2 usage error.",
        "nilo-relay"};
    app.add_option("--listen", listen, "Address and port to serve on (default 127.0.0.1:8090; port 0: any free one)")
        ->type_name("ADDR:PORT");
    app.add_option("--camera", streamCameras,
                   "A camera stream (http, https or file URL; user:password@ in it works too); repeatable")
        ->type_name("NAME=URL");
    app.add_option("--snapshot", snapshotCameras,
                   "A camera's single-picture URL, fetched every --poll ms and served as a stream; repeatable")
        ->type_name("NAME=URL");
    app.add_option("--config", configFile,
                   "The cameras from a TOML file, a table each ([cameras.NAME] with url, user, password-file, "
                   "pin, ca-file, header, every, fps, reconnect, stall), instead of --camera and --snapshot")
        ->type_name("FILE");
    app.add_option("--poll", pollMs, "How often snapshot cameras are fetched, in ms (default 1000)")
        ->type_name("MS")
        ->check(CLI::Range(100, 3600000));
    app.add_option("--camera-user", cameraUsers, "The user for a protected camera; repeatable")->type_name("NAME=USER");
    app.add_option("--camera-password-file", cameraPasswordFiles,
                   "A protected camera's password: the first line of FILE; repeatable")
        ->type_name("NAME=FILE");
    app.add_flag("--on-demand", onDemand,
                 "Read each camera only while someone watches it, and --linger seconds after the last one leaves");
    app.add_option("--linger", linger, "How long an on-demand camera is read after its last viewer (default 10)")
        ->type_name("S")
        ->check(CLI::Validator(CheckSeconds, ""));
    CLI::Option* viewerUser = app.add_option("--viewer-user", options.viewerUser,
                                             "Viewers must log in as USER (Digest; Basic too over TLS)")
                                  ->type_name("USER");
    CLI::Option* viewerPassword =
        app.add_option("--viewer-password-file", viewerPasswordFile, "The viewers' password: the first line of FILE")
            ->type_name("FILE");
    viewerUser->needs(viewerPassword);
    viewerPassword->needs(viewerUser);
    // --no-auth cannot be given together with a viewer login.
    app.add_flag("--no-auth", noAuth, "Serve an address other than loopback without a login")->excludes(viewerUser);
    // Refused below: a password on the command line is visible to other users.
    app.add_option("--viewer-password", passwordArgument)->group("");
    CLI::Option* certificate =
        app.add_option("--tls-cert", options.tlsCertificate, "Serve HTTPS with this certificate (PEM, with its chain)")
            ->type_name("FILE");
    CLI::Option* key = app.add_option("--tls-key", options.tlsKey, "The certificate's private key (PEM)")->type_name("FILE");
    certificate->needs(key);
    key->needs(certificate);
    app.add_option("--max-viewers", options.maxViewers, "Stream viewers at once, over every camera (default 256)")
        ->type_name("N")
        ->check(CLI::Range(1, 100000));
    app.add_option("--threads", options.threads, "Network threads (default: one per core, at most 4)")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    app.add_option("--viewer-timeout", viewerTimeout, "A viewer that takes nothing this long is dropped (default 30)")
        ->type_name("S")
        ->check(CLI::Validator(CheckSeconds, ""));
    app.set_version_flag("--version", "nilo-relay " NILO_RELAY_VERSION);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end parsing with exit code 0; app.exit prints their text.
        if (e.get_exit_code() == 0) return app.exit(e);
        return UsageError(e.what());
    }
    if (app.count("--viewer-password") != 0)
        return UsageError("a password on the command line is visible to other users: use --viewer-password-file");
    std::string reason;
    if (!ParseListen(listen, options.host, options.port, reason)) return UsageError(reason);
    // A non-loopback address needs a login or an explicit --no-auth, and this is checked before
    // any password file is read.
    if (!Loopback(options.host) && options.viewerUser.empty() && !noAuth)
        return UsageError("listening on " + listen +
                          ", which is not loopback, needs --viewer-user with --viewer-password-file "
                          "(or --no-auth, to let anyone who reaches it watch)");
    if (!viewerPasswordFile.empty() && !ReadPasswordFile(viewerPasswordFile, options.viewerPassword, reason))
        return UsageError(reason);

    // Maps each name to its index in options.cameras. Only addCameras fills it, for the camera
    // user and password options.
    std::map<std::string, std::size_t> byName;
    auto addCameras = [&](const std::vector<std::string>& list, int poll) -> std::string {
        for (const std::string& entry : list) {
            CameraSettings camera;
            if (!SplitPair(entry, camera.name, camera.url)) return "a camera is NAME=URL, not \"" + entry + "\"";
            if (!ValidName(camera.name))
                return "a camera's name is 1 to 64 letters, digits, '.', '_' or '-', not \"" + camera.name + "\"";
            if (byName.count(camera.name) != 0) return "two cameras are named " + camera.name;
            // Stream cameras get a poll of 0, and snapshot cameras get the --poll interval.
            camera.pollMs = poll;
            camera.onDemand = onDemand;
            byName[camera.name] = options.cameras.size();
            options.cameras.push_back(camera);
        }
        return std::string();
    };
    if (!configFile.empty()) {
        // With --config every camera option must be absent, so the addCameras calls below add
        // nothing.
        if (!streamCameras.empty() || !snapshotCameras.empty() || !cameraUsers.empty() ||
            !cameraPasswordFiles.empty())
            return UsageError("--config names the cameras: no --camera, --snapshot or --camera-... beside it");
        try {
            options.cameras = ConfiguredCameras(configFile, onDemand);
        } catch (const CameraConfig::Error& e) {
            return UsageError(e.what());
        }
        if (options.cameras.empty()) return UsageError(configFile + ": no camera: give one a table [cameras.NAME]");
    }
    // Stream cameras come before snapshot cameras, and a name repeated across both lists is
    // refused.
    if (!(reason = addCameras(streamCameras, 0)).empty()) return UsageError(reason);
    if (!(reason = addCameras(snapshotCameras, pollMs)).empty()) return UsageError(reason);
    if (options.cameras.empty()) return UsageError("no camera: name one with --camera NAME=URL");
    // Users and password files are applied after every camera exists, so their order on the
    // command line does not matter.
    for (const std::string& entry : cameraUsers) {
        std::string name, user;
        if (!SplitPair(entry, name, user) || byName.count(name) == 0)
            return UsageError("--camera-user needs NAME=USER of a camera named before, not \"" + entry + "\"");
        options.cameras[byName[name]].user = user;
    }
    for (const std::string& entry : cameraPasswordFiles) {
        std::string name, file;
        if (!SplitPair(entry, name, file) || byName.count(name) == 0)
            return UsageError("--camera-password-file needs NAME=FILE of a camera named before, not \"" + entry + "\"");
        if (!ReadPasswordFile(file, options.cameras[byName[name]].password, reason)) return UsageError(reason);
    }
    options.linger = Seconds(linger);
    options.viewerTimeout = Seconds(viewerTimeout);

    // With SIGPIPE ignored, writing to a viewer that has closed its connection fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Room for every viewer, the other connections, 16 per camera and 64 to spare. With the
    // default 256 viewers and 2 cameras, that is 256 + 32 + 64 plus the other connections.
    RaiseDescriptorLimit(options.maxViewers + options.maxOtherConnections + 16 * options.cameras.size() + 64);
    try {
        RelayServer relay(options, CameraFeed::Make,
                          [](const std::string& line) { std::fprintf(stderr, "nilo-relay: %s\n", line.c_str()); });
        // Listen returns the bound port, so the printed address is real even for port 0.
        const unsigned short port = relay.Listen();
        relay.StopOnSignals();
        // An IPv6 host is put in brackets so the printed URL can be used as it is.
        const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
        std::printf("listening on %s://%s:%u/\n", options.Tls() ? "https" : "http", host.c_str(), port);
        // Flushed so that a program reading stdout through a pipe sees the address before Run
        // blocks.
        std::fflush(stdout);
        relay.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nilo-relay: %s\n", e.what());
        return kFailed;
    }
    return kDone;
}
