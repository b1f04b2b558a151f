#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "GrabOptions.h"
#include "PartRecorder.h"
#include "ProgressLine.h"
#include "ResponseStatus.h"
#include "Retention.h"
#include "StatusFile.h"

// One run of nilo-grab: opens the source through the library's five
// functions, reads it until it ends, fails or a limit is reached, hands what
// comes to a PartRecorder, and with --reconnect connects again after a
// failure. Messages go to `messages` (standard error), each "nilo-grab: "
// and the text.
class Grabber {
public:
    static constexpr int kDone = 0;
    static constexpr int kFailed = 1;
    static constexpr int kStopped = 130;

    Grabber(const GrabOptions& options, PartSink& sink, ProgressLine& progress, std::FILE* messages);

    // Keeps a status file up to date as the run goes, the camera under this
    // name; `kept`, where there is one, tells when the disk has no room.
    void ReportTo(StatusFile& file, std::string camera, const Retention* kept);

    // The exit code: kDone, kFailed or kStopped.
    int Run();

    // The URL with any password in it masked, fit for messages.
    static std::string MaskedURL(const std::string& url);

private:
    enum class Outcome { Done, Failed, Stopped };
    struct Session {
        Outcome outcome;
        std::string reason;  // why it failed
        bool retry = false;  // whether connecting again may help
    };

    // One connection, from ConnectURL to DisconnectNILO.
    Session Read();
    Session Fail(std::string reason, bool retry);
    Session FailedResponse();
    Session Broken();
    void TakeLog(const void* handle);
    // Waits until `time` (seconds of the run); false when a stop was asked
    // or the run's time is up first.
    bool WaitUntil(double time);
    bool TimeUp(double now) const { return options.seconds > 0 && now >= options.seconds; }
    bool CredentialsGiven() const;
    double Now() const;
    GrabFigures Figures() const;
    void Say(const std::string& text);
    // Between reads: the sink does what is due, the progress line and the
    // status file are brought up to date.
    void Tick();
    void Report(const std::string& state, bool now = false);

    const GrabOptions& options;
    PartRecorder recorder;
    ProgressLine& progress;
    std::FILE* messages;
    ResponseStatus status;
    std::vector<char> buffer;
    std::chrono::steady_clock::time_point start;
    std::uint64_t reconnects = 0;
    StatusFile* statusFile = nullptr;
    std::string camera;
    const Retention* kept = nullptr;
    std::string phase = "connecting";  // for the status file
    std::string lastError;
};
