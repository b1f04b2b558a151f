// nilo-grab: saves the pictures of a camera stream, or the body of any URL,
// through the nilo library's reading interface (nilo_read.h). Parts of a
// multipart stream become numbered files, or one stream with -o; with
// --config, many cameras are recorded in one process.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CameraBoard.h"
#include "CameraConfig.h"
#include "FileNamePattern.h"
#include "FreeSpace.h"
#include "Grabber.h"
#include "Password.h"
#include "ProgressLine.h"
#include "Recorder.h"
#include "Recording.h"
#include "SourceOptions.h"
#include "StatusFile.h"
#include "StopSignal.h"
#include "Terminal.h"
#include "WallClock.h"

namespace {

constexpr int kUsage = 2;

const char* const kUsageText =
    "usage: nilo-grab URL [options]  or  nilo-grab --config FILE [options]   (nilo-grab --help lists them)\n";

int UsageError(const std::string& reason) {
    std::fprintf(stderr, "nilo-grab: %s\n%s", reason.c_str(), kUsageText);
    return kUsage;
}

// A number of seconds: above 0, finite, at most about four months.
std::string CheckSeconds(std::string& text) {
    double value = 0;
    std::size_t used = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(value > 0) || value > 1e7)
        return "needs a number of seconds above 0 (at most 10000000), not \"" + text + "\"";
    return std::string();
}

// What a command-line option of a camera's settings takes, as the
// configuration file's key of the same name does.
CLI::Validator Takes(CameraConfig::Key key) {
    return CLI::Validator(
        [key](std::string& text) {
            CameraConfig scratch;
            return scratch.Set(key, text);
        },
        "");
}

// A number of parts: a whole number above 0.
std::string CheckCount(std::string& text) {
    const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoull(text) == 0) return "needs a whole number above 0, not \"" + text + "\"";
    return std::string();
}

// Why the URL's scheme is not one the library reads, or an empty string.
// The URL itself is not repeated: it may hold a password.
std::string SchemeProblem(const std::string& url) {
    const std::size_t end = url.find("://");
    std::string scheme = end == std::string::npos ? std::string() : url.substr(0, end);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (scheme == "http" || scheme == "https" || scheme == "file") return std::string();
    const bool printable =
        !scheme.empty() && scheme.size() <= 20 &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalnum(c) || c == '+'; });
    return "unknown scheme" + (printable ? " \"" + scheme + "\"" : std::string(" (the URL names none)")) +
           ": the URL must start with http://, https:// or file://";
}

bool CredentialsIn(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(scheme + 3, end - (scheme + 3)).find('@') != std::string::npos;
}

// One camera from the command line, on this thread, with the progress line.
int GrabOne(const CameraConfig& camera, const Recording::Options& recording, std::uint64_t count, double seconds,
            bool quiet, bool log, const std::string& statusPath) {
    std::string password;
    std::string reason;
    std::optional<std::string> given;
    switch (Password::For(camera, true, "Password for " + camera.user.value_or("") + ": ", password, reason)) {
        case Password::Found::Yes:
            given = password;
            break;
        case Password::Found::None:
            break;
        case Password::Found::Failed:
            return UsageError((camera.user && !camera.passwordFile ? "-u " + *camera.user + ": " : "") + reason);
        case Password::Found::Stopped:
            return Grabber::kStopped;
    }
    nilo::Options options;
    const SourceOptions::Problem problem = SourceOptions::Make(camera, given, options);
    if (!problem.reason.empty()) return UsageError(problem.reason);

    const ProgressLine::Mode mode = quiet                     ? ProgressLine::Mode::Quiet
                                    : Terminal::IsTerminal(2) ? ProgressLine::Mode::Line
                                                              : ProgressLine::Mode::Summary;
    ProgressLine progress(mode, stderr);
    const auto say = [&progress](const std::string& text) {
        progress.Clear();
        std::fprintf(stderr, "nilo-grab: %s\n", text.c_str());
        std::fflush(stderr);
    };
    std::unique_ptr<Recording> pictures;
    try {
        pictures = std::make_unique<Recording>(camera, recording, WallClock::System(), FreeSpace::System(), say);
    } catch (const std::exception& e) {
        say(e.what());
        return Grabber::kFailed;
    }
    Grabber::Settings run;
    run.url = camera.url;
    run.count = count;
    run.seconds = seconds;
    run.reconnect = camera.reconnect;
    run.credentials = camera.user || given || CredentialsIn(camera.url);
    run.authHint = "give the user with -u";
    run.sayFailure = false;
    Grabber::Say showLog;
    if (log)
        showLog = [&progress](const std::string& text) {
            progress.Clear();
            std::fputs(text.c_str(), stderr);
            std::fflush(stderr);
        };
    Grabber grabber(run, options.get(), pictures->Sink(), pictures->Kept(), say, showLog);
    std::unique_ptr<StatusFile> status;
    if (!statusPath.empty()) status = std::make_unique<StatusFile>(statusPath, WallClock::System(), say);
    const std::string name = camera.camera.empty() ? "camera" : camera.camera;
    const auto report = [&](const Grabber::Figures& f, bool now) {
        GrabFigures figures;
        figures.parts = f.parts;
        figures.bytes = f.bytes;
        figures.reconnects = f.reconnects;
        figures.seconds = f.seconds;
        if (!now) progress.Update(figures);
        if (!status) return;
        StatusFile::Camera entry;
        entry.name = name;
        entry.state = f.state;
        entry.parts = f.parts;
        entry.bytes = f.bytes;
        entry.lastPicture = f.lastPicture;
        entry.reconnects = f.reconnects;
        entry.lastError = f.lastError;
        status->Update({entry}, now);
    };
    grabber.OnTick([&](const Grabber::Figures& f) { report(f, false); });
    int code = grabber.Run();
    const Grabber::Figures end = grabber.Now();
    try {
        pictures->Close(!end.opened);
    } catch (const std::exception& e) {
        say(e.what());
        code = Grabber::kFailed;
    }
    // A source that never opened has its reason said, and nothing to sum up.
    if (end.opened || code != Grabber::kFailed) {
        GrabFigures figures;
        figures.parts = end.parts;
        figures.bytes = end.bytes;
        figures.reconnects = end.reconnects;
        figures.seconds = end.seconds;
        progress.Finish(figures);
    }
    if (code == Grabber::kFailed && !end.lastError.empty()) say(end.lastError);
    report(end, true);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // A camera's settings as the command line gives them: with --config,
    // the defaults of every camera in the file.
    CameraConfig settings;
    std::string url, dir = ".", prefix = "part-", output, passwordFile, passwordArgument, user, caFile;
    std::vector<std::string> headers, pins;
    std::string segmentText, keepText, maxSizeText, minFreeText, fpsText, everyText;
    std::string statusPath, configPath;
    std::uint64_t count = 0;
    double seconds = 0;
    double stall = 0;
    bool reconnect = false, quiet = false, log = false, utc = false;

    CLI::App app{
        "Saves the pictures of a camera stream, or the body of any URL, through the nilo library.\n"
        "The parts of a multipart stream are saved as files DIR/PREFIXNNNNNN.EXT (jpg, png or bin),\n"
        "numbered from 000001, or named by --name; with -o, every byte goes into one stream instead,\n"
        "or with --segment into segment files named by -o PATTERN. --every polls a snapshot URL.\n"
        "A PATTERN has strftime fields of the picture's arrival time (%Y %m %d %H %M %S ...), {seq},\n"
        "{seq:N}, {ext}, {camera} and {ms}; / makes folders. A DURATION is a number with s, m, h or d\n"
        "(bare: seconds), a SIZE a number with K, M or G (bare: bytes).\n"
        "The password comes from --password-file, NILO_PASSWORD, or a prompt on the terminal.\n"
        "An https camera's certificate is checked against the system's roots; NILO_CA_FILE adds a\n"
        "CA file and NILO_TLS_PIN pins a certificate by its SHA-256 fingerprint (--ca-file and --pin\n"
        "for one run). --config FILE records many cameras in one process, a [cameras.NAME] table\n"
        "each; the other options are their defaults; SIGHUP reads the file again.\n"
        "Exit codes: 0 done, 1 the source failed, 2 usage error, 130 stopped (Ctrl-C).",
        "nilo-grab"};
    app.add_option("URL", url, "The source: http://, https:// or file:// (user:password@ in it works too)")
        ->type_name("URL");
    CLI::Option* dirOption =
        app.add_option("--dir", dir, "Folder for the part files (default: the current one; created if missing)")
            ->type_name("DIR")
            ->check(Takes(CameraConfig::Key::Dir));
    CLI::Option* prefixOption =
        app.add_option("--prefix", prefix, "Start of the part file names (default part-)")->type_name("PREFIX");
    CLI::Option* nameOption =
        app.add_option("--name", settings.name,
                       "Part files named by PATTERN under DIR, e.g. '%Y-%m-%d/%H%M%S-{seq}.{ext}'; "
                       "a name that a file has already gets -1, -2 ...")
            ->type_name("PATTERN")
            ->excludes(prefixOption)
            ->check(CLI::Validator(
                [](std::string& text) {
                    const std::string reason = FileNamePattern::Check(text);
                    return reason.empty() ? reason : "\"" + text + "\" " + reason;
                },
                ""));
    app.add_option("-o,--output", output,
                   "Every byte as one stream into FILE (- for standard output): a plain body as it came, "
                   "the parts of a multipart stream back to back; with --segment, the segments' PATTERN")
        ->type_name("FILE")
        ->excludes(dirOption)
        ->excludes(prefixOption)
        ->excludes(nameOption);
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
                   "The URL is a snapshot: fetch one picture at each multiple of INTERVAL (5s: at :00, :05 ...); "
                   "a tick missed is skipped")
        ->type_name("INTERVAL")
        ->check(Takes(CameraConfig::Key::Every));
    app.add_option("--status", statusPath, "Keep the run's state as JSON in FILE, replaced every second")
        ->type_name("FILE");
    app.add_option("--config", configPath,
                   "Cameras from a TOML file, a [cameras.NAME] table each, all recorded in this process; "
                   "the other options are their defaults")
        ->type_name("FILE");
    app.add_option("-n,--count", count, "Stop after N parts")->type_name("N")->check(CLI::Validator(CheckCount, ""));
    app.add_option("--seconds", seconds, "Stop after S seconds")
        ->type_name("S")
        ->check(CLI::Validator(CheckSeconds, ""));
    app.add_option("-u,--user", user, "User name for a protected source")->type_name("USER");
    app.add_option("--password-file", passwordFile, "Read the password from the first line of FILE")->type_name("FILE");
    // Refused below: a password on the command line is visible to other
    // users. Taken as an option so that its value is never echoed in an error.
    app.add_option("--password", passwordArgument)->group("");
    app.add_option("--header", headers,
                   "An extra request line 'Name: value' sent to the camera (again for more lines), "
                   "such as an API key")
        ->type_name("LINE")
        ->check(Takes(CameraConfig::Key::Header));
    app.add_option("--pin", pins,
                   "Trust an https camera whose certificate has this SHA-256 fingerprint (host=FP or FP; "
                   "instead of NILO_TLS_PIN)")
        ->type_name("FP")
        ->check(Takes(CameraConfig::Key::Pin));
    app.add_option("--ca-file", caFile, "Trust the CA certificates in this PEM file too (instead of NILO_CA_FILE)")
        ->type_name("FILE")
        ->check(Takes(CameraConfig::Key::CaFile));
    app.add_flag("--reconnect", reconnect,
                 "Connect again when the source fails or ends early (1 s apart for the first 10 s, "
                 "then doubling up to 30 s)");
    app.add_option("--stall", stall, "A source that delivers nothing for S seconds has failed")
        ->type_name("S")
        ->check(CLI::Validator(CheckSeconds, ""));
    app.add_flag("-q,--quiet", quiet, "No progress line and no summary");
    app.add_flag("--log", log, "The protocol log on standard error as it comes");
    app.set_version_flag("--version", "nilo-grab " NILO_GRAB_VERSION);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here too, with code 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        return UsageError(e.what());
    }
    if (app.count("--password") != 0)
        return UsageError(
            "a password on the command line is visible to other users: use NILO_PASSWORD, "
            "--password-file or the prompt");
    if (app.count("--output") != 0 && output.empty()) return UsageError("-o needs a file name, or -");

    // The command line's settings; the validators took their texts already.
    settings.url = url;
    if (app.count("--user") != 0) settings.user = user;
    if (!passwordFile.empty()) settings.passwordFile = passwordFile;
    if (!caFile.empty()) settings.caFile = caFile;
    settings.pins = pins;
    settings.headers = headers;
    settings.dir = dir;
    settings.output = output;
    settings.reconnect = reconnect;
    settings.stall = stall;
    const std::pair<const std::string*, CameraConfig::Key> quantities[] = {
        {&segmentText, CameraConfig::Key::Segment}, {&keepText, CameraConfig::Key::Keep},
        {&maxSizeText, CameraConfig::Key::MaxSize}, {&minFreeText, CameraConfig::Key::MinFree},
        {&fpsText, CameraConfig::Key::Fps},         {&everyText, CameraConfig::Key::Every}};
    for (const auto& [text, key] : quantities)
        if (!text->empty()) settings.Set(key, *text);

    Recording::Options recording;
    recording.prefix = prefix;
    recording.utc = utc;

    // Installed before any prompt: Ctrl-C there ends the run cleanly, with
    // the terminal's echo back on.
    StopSignal::Install();
#if !defined(_WIN32)
    // A reader that goes away (the end of a pipe) is a write error, not death.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    if (configPath.empty()) {
        if (url.empty()) return UsageError("URL is required");
        const std::string scheme = SchemeProblem(url);
        if (!scheme.empty()) return UsageError(scheme);
        const Recording::Problem problem = Recording::Check(settings, recording);
        if (!problem.reason.empty()) return UsageError(problem.reason);
        try {
            return GrabOne(settings, recording, count, seconds, quiet, log, statusPath);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "nilo-grab: %s\n", e.what());
            return Grabber::kFailed;
        }
    }

    if (!url.empty()) return UsageError("a URL beside --config: each camera's URL is in the file");
    if (app.count("--output") != 0) return UsageError("-o beside --config: each camera's output is in the file");
    Recorder::Settings run;
    run.path = configPath;
    run.defaults = settings;
    run.rules.program = "nilo-grab";
    run.rules.checkText = [](CameraConfig::Key key, const std::string& text) {
        return key == CameraConfig::Key::Name ? FileNamePattern::Check(text) : std::string();
    };
    run.recording = recording;
    run.count = count;
    run.seconds = seconds;
    run.log = log;
    run.statusPath = statusPath;
    const CameraBoard::Mode mode = quiet                 ? CameraBoard::Mode::Quiet
                                   : Terminal::Escapes() ? CameraBoard::Mode::Board
                                                         : CameraBoard::Mode::Events;
    CameraBoard board(mode, stderr);
    try {
        Recorder recorder(run, board);
        const int code = recorder.Start();
        if (code != 0) {
            if (code == kUsage) std::fputs(kUsageText, stderr);
            return code;
        }
        return recorder.Run();
    } catch (const std::exception& e) {
        board.Say("", e.what());
        return Grabber::kFailed;
    }
}
