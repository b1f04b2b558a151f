// nilo-grab: saves the pictures of a camera stream, or the body of any URL,
// through the nilo library. Parts of a multipart stream become numbered
// files, or one stream with -o. It uses nothing of the library but the five
// functions of nilo.h.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "CameraConfig.h"
#include "FileNamePattern.h"
#include "FreeSpace.h"
#include "GrabOptions.h"
#include "Grabber.h"
#include "ProgressLine.h"
#include "Recording.h"
#include "StatusFile.h"
#include "StopSignal.h"
#include "Terminal.h"
#include "WallClock.h"

namespace {

// The exit code of every usage error, and of options this build refuses as not yet supported; the
// help text lists 2 for usage errors.
constexpr int kUsage = 2;
// The longest password taken from a file or the terminal.
constexpr std::size_t kPasswordLimit = 1024;

const char* const kUsageText =
    "usage: nilo-grab URL [options]  or  nilo-grab --config FILE [options]   (nilo-grab --help lists them)\n";

// Prints the reason and the one-line usage to standard error; callers return its value from main.
int UsageError(const std::string& reason) {
    std::fprintf(stderr, "nilo-grab: %s\n%s", reason.c_str(), kUsageText);
    return kUsage;
}

// A number of seconds: above 0, finite, at most about four months.
std::string CheckSeconds(std::string& text) {
    double value = 0;
    std::size_t used = 0;
    try {
        // stod skips leading white space, stops at the first byte it cannot use and reports how
        // many it took. An exception (no number, or out of range) sets used to 0, so the test
        // below rejects it.
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Every byte must belong to the number, so "5s" is refused. !(value > 0) also refuses NaN, and
    // the upper bound refuses infinity: 1.5 passes, while 0 and 1e8 do not.
    if (used == 0 || used != text.size() || !(value > 0) || value > 1e7)
        return "needs a number of seconds above 0 (at most 10000000), not \"" + text + "\"";
    return std::string();
}

// What a command-line option of a camera's settings takes, as the
// configuration file's key of the same name does.
CLI::Validator Takes(CameraConfig::Key key) {
    // A throwaway CameraConfig parses the text with the same Set that reads the configuration
    // file. The string Set returns becomes the error, empty meaning accepted. The parsed value is
    // dropped here and applied again after parsing.
    return CLI::Validator(
        [key](std::string& text) {
            CameraConfig scratch;
            return scratch.Set(key, text);
        },
        "");
}

// Something the options ask for that this build cannot do yet.
int NotYet(const std::string& what) {
    std::fprintf(stderr, "nilo-grab: %s: not yet\n", what.c_str());
    return kUsage;
}

// A number of parts: a whole number above 0.
std::string CheckCount(std::string& text) {
    // At most 18 digits keeps stoull below 10^18, far inside 64 bits, so it cannot throw. Signs,
    // spaces and empty text fail the digit test; 007 gives 7 and passes, 0 is refused.
    const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoull(text) == 0) return "needs a whole number above 0, not \"" + text + "\"";
    return std::string();
}

// The first line of the file, without its line end.
bool ReadPasswordFile(const std::string& name, std::string& password, std::string& reason) {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        reason = "cannot read the password file " + name + ": " + std::strerror(errno);
        return false;
    }
    password.clear();
    char c = 0;
    // The size is tested before each byte is added, so a line of exactly kPasswordLimit bytes is
    // accepted and the next byte fails. A CR counts toward the limit because it is removed only
    // after the loop. An empty file gives an empty password and true.
    while (file.get(c) && c != '\n') {
        if (password.size() == kPasswordLimit) {
            reason = "the first line of the password file " + name + " is longer than " +
                     std::to_string(kPasswordLimit) + " bytes";
            return false;
        }
        password += c;
    }
    // Drops the CR of a CRLF line end.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    GrabOptions options;
    std::string passwordFile;
    std::string passwordArgument;
    // A camera's settings as the command line gives them: with --config,
    // the defaults of every camera in the file.
    CameraConfig settings;
    std::string segmentText, keepText, maxSizeText, minFreeText, fpsText, everyText;
    std::string statusPath, configPath;
    bool utc = false;

    CLI::App app{
        "Saves the pictures of a camera stream, or the body of any URL, through the nilo library.\n"
        "The parts of a multipart stream are saved as files DIR/PREFIXNNNNNN.EXT (jpg, png or bin),\n"
        "numbered from 000001, or named by --name; with -o, every byte goes into one stream instead,\n"
        "or with --segment into segment files named by -o PATTERN.\n"
        "A PATTERN has strftime fields of the picture's arrival time (%Y %m %d %H %M %S ...), {seq},\n"
        "{seq:N}, {ext}, {camera} and {ms}; / makes folders. A DURATION is a number with s, m, h or d\n"
        "(bare: seconds), a SIZE a number with K, M or G (bare: bytes).\n"
        "The password comes from NILO_PASSWORD, --password-file, or a prompt on the terminal.\n"
        "Exit codes: 0 done, 1 the source failed, 2 usage error, 130 stopped (Ctrl-C).",
        "nilo-grab"};
    app.add_option("URL", options.url, "The source: http:// or file:// (user:password@ in it works too)")
        ->type_name("URL");
    // Kept as pointers so that later options can exclude them.
    CLI::Option* dir =
        app.add_option("--dir", options.dir, "Folder for the part files (default: the current one; created if missing)")
            ->type_name("DIR");
    CLI::Option* prefix =
        app.add_option("--prefix", options.prefix, "Start of the part file names (default part-)")->type_name("PREFIX");
    // FileNamePattern::Check returns an empty reason for an accepted pattern; a non-empty reason
    // gets the quoted pattern in front of it.
    CLI::Option* name = app.add_option("--name", settings.name,
                                       "Part files named by PATTERN under DIR, e.g. '%Y-%m-%d/%H%M%S-{seq}.{ext}'; "
                                       "a name that a file has already gets -1, -2 ...")
                            ->type_name("PATTERN")
                            ->excludes(prefix)
                            ->check(CLI::Validator(
                                [](std::string& text) {
                                    const std::string reason = FileNamePattern::Check(text);
                                    return reason.empty() ? reason : "\"" + text + "\" " + reason;
                                },
                                ""));
    // -o names one stream, so it cannot be combined with the options that name part files.
    app.add_option("-o,--output", options.output,
                   "Every byte as one stream into FILE (- for standard output): a plain body as it came, "
                   "the parts of a multipart stream back to back; with --segment, the segments' PATTERN")
        ->type_name("FILE")
        ->excludes(dir)
        ->excludes(prefix)
        ->excludes(name);
    // The DURATION, SIZE and N options are kept as text, validated through Takes, and put into
    // settings after parsing by the loop over quantities.
    app.add_option("--segment", segmentText,
                   "Pictures back to back into MJPEG segment files named by -o PATTERN, a new one at each "
                   "multiple of DURATION from midnight")
        ->type_name("DURATION")
        ->check(Takes(CameraConfig::Key::Segment));
    app.add_flag("--utc", utc, "File names and segments in UTC (default: local time)");
    app.add_option("--keep", keepText, "Delete this recording's files older than DURATION")
        ->type_name("DURATION")
        ->check(Takes(CameraConfig::Key::Keep));
    app.add_option("--max-size", maxSizeText,
                   "Delete this recording's oldest files while they hold more than SIZE together")
        ->type_name("SIZE")
        ->check(Takes(CameraConfig::Key::MaxSize));
    app.add_option("--min-free", minFreeText,
                   "Delete this recording's oldest files while the disk has less than SIZE free")
        ->type_name("SIZE")
        ->check(Takes(CameraConfig::Key::MinFree));
    app.add_option("--fps", fpsText, "Save at most N pictures a second (the newest of each 1/N s)")
        ->type_name("N")
        ->check(Takes(CameraConfig::Key::Fps));
    app.add_option("--every", everyText,
                   "Poll a snapshot URL at each multiple of INTERVAL (checked; not available yet)")
        ->type_name("INTERVAL")
        ->check(Takes(CameraConfig::Key::Every));
    app.add_option("--status", statusPath, "Keep the run's state as JSON in FILE, replaced every second")
        ->type_name("FILE");
    app.add_option("--config", configPath,
                   "Cameras from a TOML file, a [cameras.NAME] table each; the other options are their defaults "
                   "(one camera a run for now)")
        ->type_name("FILE");
    app.add_option("-n,--count", options.count, "Stop after N parts")
        ->type_name("N")
        ->check(CLI::Validator(CheckCount, ""));
    app.add_option("--seconds", options.seconds, "Stop after S seconds")
        ->type_name("S")
        ->check(CLI::Validator(CheckSeconds, ""));
    app.add_option("-u,--user", options.user, "User name for a protected source")->type_name("USER");
    app.add_option("--password-file", passwordFile, "Read the password from the first line of FILE")->type_name("FILE");
    // Refused below: a password on the command line is visible to other
    // users. Taken as an option so that its value is never echoed in an error.
    app.add_option("--password", passwordArgument)->group("");
    app.add_flag("--reconnect", options.reconnect,
                 "Connect again when the source fails or ends early (after 1 s, doubling up to 30 s)");
    app.add_option("--stall", options.stall, "A source that delivers nothing for S seconds has failed")
        ->type_name("S")
        ->check(CLI::Validator(CheckSeconds, ""));
    app.add_flag("-q,--quiet", options.quiet, "No progress line and no summary");
    app.add_flag("--log", options.log, "The protocol log on standard error as it comes");
    app.set_version_flag("--version", "nilo-grab " NILO_GRAB_VERSION);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here too, with code 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        // Any other parse error, such as a bad value or an unknown option, leaves with the usage
        // code.
        return UsageError(e.what());
    }
    if (app.count("--password") != 0)
        return UsageError(
            "a password on the command line is visible to other users: use NILO_PASSWORD, "
            "--password-file or the prompt");
    // -o "" counts as given to app.count but leaves output empty.
    if (app.count("--output") != 0 && options.output.empty()) return UsageError("-o needs a file name, or -");

    // The command line's settings; the validators took their texts already.
    settings.url = options.url;
    // Copied only when given, so settings.user stays without a value when no -u is given, which
    // options.hasUser reads below.
    if (app.count("--user") != 0) settings.user = options.user;
    if (!passwordFile.empty()) settings.passwordFile = passwordFile;
    settings.dir = options.dir;
    settings.output = options.output;
    settings.reconnect = options.reconnect;
    settings.stall = options.stall;
    const std::pair<const std::string*, CameraConfig::Key> quantities[] = {
        {&segmentText, CameraConfig::Key::Segment}, {&keepText, CameraConfig::Key::Keep},
        {&maxSizeText, CameraConfig::Key::MaxSize}, {&minFreeText, CameraConfig::Key::MinFree},
        {&fpsText, CameraConfig::Key::Fps},         {&everyText, CameraConfig::Key::Every}};
    // Each text was accepted by the same Set during parsing, so its result is not checked again;
    // empty texts leave the defaults.
    for (const auto& [text, key] : quantities)
        if (!text->empty()) settings.Set(key, *text);

    Recording::Options recording;
    recording.prefix = options.prefix;
    recording.utc = utc;
    // The camera that runs: the command line's settings, replaced by the file's camera under
    // --config.
    CameraConfig camera = settings;
    if (!configPath.empty()) {
        // With --config each camera brings its own URL and output, so giving them on the command
        // line as well is refused.
        if (!options.url.empty()) return UsageError("a URL beside --config: each camera's URL is in the file");
        if (app.count("--output") != 0) return UsageError("-o beside --config: each camera's output is in the file");
        CameraConfig::Rules rules;
        rules.program = "nilo-grab";
        // Of the file's keys only name gets an extra text check here, the same pattern check as
        // --name; an empty string accepts.
        rules.checkText = [](CameraConfig::Key key, const std::string& text) {
            return key == CameraConfig::Key::Name ? FileNamePattern::Check(text) : std::string();
        };
        std::vector<CameraConfig> cameras;
        try {
            // The command line's settings are the defaults that each camera of the file starts
            // from.
            cameras = CameraConfig::Load(configPath, settings, rules);
        } catch (const CameraConfig::Error& e) {
            return UsageError(e.what());
        }
        // Set before the checks, so Recording::Check judges each camera as a recorder.
        recording.recorder = true;
        // Every camera is checked before the count is, so an error in any of them is reported even
        // when the file has several.
        for (const CameraConfig& each : cameras) {
            const std::string reason = Recording::Check(each, recording);
            if (!reason.empty()) return UsageError(configPath + ": cameras." + each.camera + ": " + reason);
        }
        if (cameras.size() > 1)
            return NotYet("several cameras in one run (" + configPath + " has " + std::to_string(cameras.size()) + ")");
        camera = cameras.front();
        if (!camera.pins.empty() || camera.caFile || !camera.headers.empty())
            return NotYet("the keys pin, ca-file and header of cameras." + camera.camera);
    } else {
        // Without --config the URL is the only required argument.
        if (options.url.empty()) return UsageError("URL is required");
        const std::string reason = Recording::Check(camera, recording);
        if (!reason.empty()) return UsageError(reason);
    }
    // Snapshots on the clock come with the new way of reading sources.
    if (camera.every > 0) return NotYet("--every (polling a snapshot URL)");

    // From here the chosen camera is the one source of the connection settings, so values from the
    // file override what the command line gave.
    options.url = camera.url;
    options.hasUser = camera.user.has_value();
    options.user = camera.user.value_or("");
    passwordFile = camera.passwordFile.value_or("");
    options.reconnect = camera.reconnect;
    options.stall = camera.stall;

    // Installed before the prompt: Ctrl-C there ends the run cleanly, with
    // the terminal's echo back on.
    StopSignal::Install();
#if !defined(_WIN32)
    // A reader that goes away (the end of a pipe) is a write error, not death.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // Empty counts as not set: the library takes no empty password either.
    if (const char* environment = std::getenv("NILO_PASSWORD"); environment != nullptr && *environment != '\0') {
        options.password = environment;
        options.hasPassword = true;
    }
    // A password file, from the command line or the camera, takes the place of NILO_PASSWORD. The
    // prompt is used only when neither gave a password, a user is set and standard input is a
    // terminal.
    if (!passwordFile.empty()) {
        std::string reason;
        if (!ReadPasswordFile(passwordFile, options.password, reason)) return UsageError(reason);
        options.hasPassword = true;
    } else if (!options.hasPassword && options.hasUser && Terminal::IsTerminal(0)) {
        if (!Terminal::ReadSecret("Password for " + options.user + ": ", options.password, kPasswordLimit)) {
            // A read that failed because of Ctrl-C ends with the stopped code, not a usage error.
            if (StopSignal::Requested()) return Grabber::kStopped;
            return UsageError("no password was read");
        }
        options.hasPassword = true;
    }

    // -q wins; otherwise a terminal on standard error gets the redrawn line, and anything else
    // gets only the summary.
    const ProgressLine::Mode mode = options.quiet             ? ProgressLine::Mode::Quiet
                                    : Terminal::IsTerminal(2) ? ProgressLine::Mode::Line
                                                              : ProgressLine::Mode::Summary;
    ProgressLine progress(mode, stderr);
    // Clears the progress line first so a message is not drawn over it; Recording and StatusFile
    // report through it.
    const auto say = [&progress](const std::string& text) {
        progress.Clear();
        std::fprintf(stderr, "nilo-grab: %s\n", text.c_str());
        std::fflush(stderr);
    };
    try {
        // Built before the grabber, which takes its sink.
        Recording pictures(camera, recording, WallClock::System(), FreeSpace::System(), say);
        Grabber grabber(options, pictures.Sink(), progress, stderr);
        std::unique_ptr<StatusFile> status;
        if (!statusPath.empty()) {
            status = std::make_unique<StatusFile>(statusPath, WallClock::System(), say);
            // A camera without a name, as on the command line, is reported as camera.
            grabber.ReportTo(*status, camera.camera.empty() ? "camera" : camera.camera, pictures.Kept());
        }
        const int code = grabber.Run();
        // Closed inside the try, so an exception thrown while closing is reported by the handler
        // below and gives kFailed.
        pictures.Close();
        return code;
    } catch (const std::exception& e) {
        progress.Clear();
        std::fprintf(stderr, "nilo-grab: %s\n", e.what());
        return Grabber::kFailed;
    }
}
