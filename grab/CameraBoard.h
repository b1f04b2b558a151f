#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Grabber.h"
#include "WallClock.h"

// What a run of many cameras shows on standard error. On a terminal
// (Mode::Board) one line per camera, redrawn in place at most four times a
// second: name, state, pictures, rate, the last picture's age, reconnects
// and the bytes on the disk; the lines of events (a camera failing,
// reconnecting, the disk full, a reload) go above it. Elsewhere
// (Mode::Events) the lines of events as they come and a summary line per
// camera at the end; Mode::Quiet the events only.
//
// Say and Log may come from any thread; the rest from one.
class CameraBoard {
public:
    enum class Mode { Quiet, Board, Events };
    struct Row {
        std::string name;
        Grabber::Figures figures;
    };
    static constexpr double kInterval = 0.25;   // seconds between two redraws
    static constexpr double kRateWindow = 5.0;  // seconds the rate is taken over

    CameraBoard(Mode mode, std::FILE* out, WallClock& clock = WallClock::System());

    // "nilo-grab: NAME: text"; without a name "nilo-grab: text".
    void Say(const std::string& camera, const std::string& text);
    // Protocol log text as it comes.
    void Log(const std::string& text);
    // Redraws the board (Mode::Board) when kInterval has passed; `seconds`
    // is the run's time.
    void Update(const std::vector<Row>& rows, double seconds);
    // The board once more and left standing, or the summary lines.
    void Finish(const std::vector<Row>& rows, double seconds);

    // A camera's line on the board; `rate` in pictures a second.
    static std::string Line(const Row& row, std::size_t nameWidth, double rate, WallClock::Time now);

private:
    void Draw(const std::vector<Row>& rows, double seconds);
    void Erase();
    double Rate(const Row& row, double seconds);

    Mode mode;
    std::FILE* out;
    WallClock& clock;
    std::mutex lock;
    std::vector<std::string> shown;  // the board's lines on the screen
    bool drawn = false;
    double lastDraw = 0;
    std::vector<Row> last;  // drawn last, for a redraw after an event
    double lastSeconds = 0;
    // Per camera: (run seconds, pictures) of the recent redraws.
    std::map<std::string, std::deque<std::pair<double, std::uint64_t>>> samples;
};
