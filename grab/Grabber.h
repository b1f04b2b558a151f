#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "PartRecorder.h"
#include "Retention.h"
#include "WallClock.h"
#include "nilo_read.h"

// One camera's run of nilo-grab: reads its source through the reading
// interface (nilo_read.h) until the source ends, fails or a limit is
// reached, and hands every whole part to the sink. Reconnecting, polling a
// snapshot URL and the silence limit are the source's own options; the run
// tells what happens through `say` (one line each, without "nilo-grab: ").
//
// Run() goes on the calling thread. Stop() and Now() may come from any
// other thread, and a signal handler cancels the source through StopSignal.
class Grabber {
public:
    static constexpr int kDone = 0;
    static constexpr int kFailed = 1;
    static constexpr int kStopped = 130;

    // What is read, and until when.
    struct Settings {
        std::string url;
        std::uint64_t count = 0;   // parts to save (0: no limit)
        double seconds = 0;        // of the run (0: no limit)
        bool reconnect = false;    // as the source's option says
        bool credentials = false;  // a user or password was given
        std::string authHint;      // said after a 401 when none was
        // Whether Run says why the run failed; otherwise its caller does
        // (after the summary), from Now().lastError.
        bool sayFailure = true;
    };
    // How the run stands, for the progress line, the status file and the
    // board of cameras.
    struct Figures {
        std::string state = "connecting";  // connecting, recording, no room, waiting, done, stopped, failed
        std::uint64_t parts = 0;           // saved
        std::uint64_t bytes = 0;           // received in parts
        std::uint64_t reconnects = 0;
        double seconds = 0;  // since the run started
        std::optional<WallClock::Time> lastPicture;
        std::string lastError;
        std::uint64_t stored = 0;  // bytes of the recording's files (its retention's count), else as bytes
        bool opened = false;       // the source opened at least once
        bool ended = false;        // Run() has returned
    };
    using Say = std::function<void(const std::string&)>;
    using Tick = std::function<void(const Figures&)>;

    // `options` (nilo_read.h's keys) are copied; `kept` is the recording's
    // retention, where there is one. `log`, where given, gets the protocol
    // log as it comes.
    Grabber(Settings settings, const nilo_options* options, PartSink& sink, const Retention* kept, Say say,
            Say log = nullptr);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    // Called between reads, a few times a second, on the run's thread.
    void OnTick(Tick tick) { onTick = std::move(tick); }
    // The exit code: kDone, kFailed or kStopped.
    int Run();
    // Ends the run from another thread, as Ctrl-C does.
    void Stop();
    Figures Now() const;

    // The URL with any password in it masked, fit for messages.
    static std::string MaskedURL(const std::string& url);

private:
    enum class Outcome { Done, Failed, Stopped };
    Outcome Read();
    Outcome Failed(const std::string& reason);
    // Why the source's last call failed, in the run's words.
    std::string Reason(int status) const;
    void Take(const nilo_part& part);
    // Says why the source is without its camera while it tries again.
    void Outage();
    void TakeLog();
    double Elapsed() const;
    void Update(const std::string& state);

    const Settings settings;
    nilo_source* source;
    bool watched = false;
    PartRecorder recorder;
    const Retention* kept;
    Say say;
    Say log;
    Tick onTick;
    const std::chrono::steady_clock::time_point start;
    std::optional<bool> multipart;  // known from the first part
    std::string outageSaid;         // the last outage said, and the reconnects then
    std::uint64_t outageAt = 0;
    bool outage = false;
    std::uint64_t reconnectsSeen = 0;

    mutable std::mutex lock;
    Figures figures;  // guarded by lock
};
