#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// What a run has done so far.
struct GrabFigures {
    std::uint64_t parts = 0;  // saved
    std::uint64_t bytes = 0;  // content bytes received
    std::uint64_t reconnects = 0;
    double seconds = 0;  // since the run started
};

// Progress on standard error. On a terminal (Mode::Line), one status line
// rewritten in place at most four times a second, and left standing at the
// end; elsewhere (Mode::Summary) one line at the end only; Mode::Quiet
// writes nothing. Time is the figures' own, so the caller's clock rules.
class ProgressLine {
public:
    enum class Mode { Quiet, Line, Summary };
    static constexpr double kInterval = 0.25;  // seconds between two rewrites

    ProgressLine(Mode mode, std::FILE* out);

    void Update(const GrabFigures& figures);
    // Empties the status line, so that another message can be written; a
    // later Update writes it again, no sooner than the interval allows.
    void Clear();
    void Finish(const GrabFigures& figures);

    static std::string Status(const GrabFigures& figures);
    static std::string Summary(const GrabFigures& figures);
    // A byte count as people read it: "512 B", "1.5 KiB", "2.0 GiB".
    static std::string Size(std::uint64_t bytes);

private:
    void Draw(const GrabFigures& figures);

    Mode mode;
    std::FILE* out;
    bool shown = false;  // the line is on the screen
    bool drawnOnce = false;
    double lastDraw = 0;
    std::size_t width = 0;  // of the line on the screen
};
