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

#include "GrabOptions.h"
#include "Grabber.h"
#include "FileNamer.h"
#include "OutputFile.h"
#include "PartFiles.h"
#include "PartStream.h"
#include "ProgressLine.h"
#include "StopSignal.h"
#include "Terminal.h"

namespace {

constexpr int kUsage = 2;
// The longest password taken from a file or the terminal.
constexpr std::size_t kPasswordLimit = 1024;

const char* const kUsageText = "usage: nilo-grab URL [options]   (nilo-grab --help lists them)\n";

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

// A number of parts: a whole number above 0.
std::string CheckCount(std::string& text) {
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
    while (file.get(c) && c != '\n') {
        if (password.size() == kPasswordLimit) {
            reason = "the first line of the password file " + name + " is longer than " +
                     std::to_string(kPasswordLimit) + " bytes";
            return false;
        }
        password += c;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    GrabOptions options;
    std::string passwordFile;
    std::string passwordArgument;

    CLI::App app{
        "Saves the pictures of a camera stream, or the body of any URL, through the nilo library.\n"
        "The parts of a multipart stream are saved as files DIR/PREFIXNNNNNN.EXT (jpg, png or bin),\n"
        "numbered from 000001; with -o, every byte goes into one stream instead.\n"
        "The password comes from NILO_PASSWORD, --password-file, or a prompt on the terminal.\n"
        "Exit codes: 0 done, 1 the source failed, 2 usage error, 130 stopped (Ctrl-C).",
        "nilo-grab"};
    app.add_option("URL", options.url, "The source: http:// or file:// (user:password@ in it works too)")
        ->required()
        ->type_name("URL");
    CLI::Option* dir =
        app.add_option("--dir", options.dir, "Folder for the part files (default: the current one; created if missing)")
            ->type_name("DIR");
    CLI::Option* prefix =
        app.add_option("--prefix", options.prefix, "Start of the part file names (default part-)")->type_name("PREFIX");
    app.add_option("-o,--output", options.output,
                   "Every byte as one stream into FILE (- for standard output): a plain body as it came, "
                   "the parts of a multipart stream back to back")
        ->type_name("FILE")
        ->excludes(dir)
        ->excludes(prefix);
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
        return UsageError(e.what());
    }
    if (app.count("--password") != 0)
        return UsageError(
            "a password on the command line is visible to other users: use NILO_PASSWORD, "
            "--password-file or the prompt");
    if (app.count("--output") != 0 && options.output.empty()) return UsageError("-o needs a file name, or -");
    options.hasUser = app.count("--user") != 0;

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
    if (!passwordFile.empty()) {
        std::string reason;
        if (!ReadPasswordFile(passwordFile, options.password, reason)) return UsageError(reason);
        options.hasPassword = true;
    } else if (!options.hasPassword && options.hasUser && Terminal::IsTerminal(0)) {
        if (!Terminal::ReadSecret("Password for " + options.user + ": ", options.password, kPasswordLimit)) {
            if (StopSignal::Requested()) return Grabber::kStopped;
            return UsageError("no password was read");
        }
        options.hasPassword = true;
    }

    const ProgressLine::Mode mode = options.quiet             ? ProgressLine::Mode::Quiet
                                    : Terminal::IsTerminal(2) ? ProgressLine::Mode::Line
                                                              : ProgressLine::Mode::Summary;
    ProgressLine progress(mode, stderr);
    try {
        std::unique_ptr<OutputFile> output;
        std::unique_ptr<FileNamer> namer;
        std::unique_ptr<PartSink> sink;
        if (!options.output.empty()) {
            output = std::make_unique<OutputFile>(options.output);
            sink = std::make_unique<PartStream>(output->Stream(), output->Name());
        } else {
            namer = std::make_unique<FileNamer>(options.dir, FileNamePattern::Numbered(options.prefix), true);
            sink = std::make_unique<PartFiles>(*namer, nullptr);
        }
        Grabber grabber(options, *sink, progress, stderr);
        const int code = grabber.Run();
        sink.reset();
        if (output) output->Close();
        return code;
    } catch (const std::exception& e) {
        progress.Clear();
        std::fprintf(stderr, "nilo-grab: %s\n", e.what());
        return Grabber::kFailed;
    }
}
