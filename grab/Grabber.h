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

    const GrabOptions& options;
    PartRecorder recorder;
    ProgressLine& progress;
    std::FILE* messages;
    ResponseStatus status;
    std::vector<char> buffer;
    std::chrono::steady_clock::time_point start;
    std::uint64_t reconnects = 0;
};
