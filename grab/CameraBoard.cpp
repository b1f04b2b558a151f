/*
 * Shows the state of many cameras on one output stream, in one of three modes. In Board mode,
 * Update keeps the latest rows and redraws them in place with ANSI cursor-up and clear-to-end
 * sequences, at most once per kInterval. Say and Log erase the board, print their line and redraw
 * it from the kept rows, so events scroll above it. Finish draws a last board, or in Events mode
 * prints one summary line per camera. Say, Log, Update and Finish each hold the same mutex; Draw
 * takes a rate sample per camera on every redraw.
 */
#include "CameraBoard.h"

#include <algorithm>
#include <cinttypes>

#include "ProgressLine.h"

namespace {

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A difference below zero counts as 0 s; for example 150 s gives "last 2.5 min"? No: 150 s is
// under 3600, so it prints "%.0f min" of 2.5, that is "last 2 min ago" or "last 3 min ago" by
// printf rounding.
std::string Age(const std::optional<WallClock::Time>& last, WallClock::Time now) {
    if (!last) return "no picture yet";
    const double seconds = std::max(0.0, std::chrono::duration<double>(now - *last).count());
    if (seconds < 60) return "last " + Format("%.1f s", seconds) + " ago";
    if (seconds < 3600) return "last " + Format("%.0f min", seconds / 60) + " ago";
    return "last " + Format("%.1f h", seconds / 3600) + " ago";
}

GrabFigures Totals(const Grabber::Figures& f) {
    GrabFigures totals;
    totals.parts = f.parts;
    totals.bytes = f.bytes;
    totals.reconnects = f.reconnects;
    totals.seconds = f.seconds;
    return totals;
}

}  // namespace

CameraBoard::CameraBoard(Mode mode_, std::FILE* out_, WallClock& clock_) : mode(mode_), out(out_), clock(clock_) {}

std::string CameraBoard::Line(const Row& row, std::size_t nameWidth, double rate, WallClock::Time now) {
    const Grabber::Figures& f = row.figures;
    std::string name = row.name;
    // Pads the name to the widest name, so the columns line up; a longer name is never cut.
    name.resize(std::max(nameWidth, name.size()), ' ');
    std::string state = f.state;
    // The state is padded to at least 10 columns.
    state.resize(std::max<std::size_t>(10, state.size()), ' ');
    return name + "  " + state + "  " + std::to_string(f.parts) + (f.parts == 1 ? " picture" : " pictures") + "  " +
           Format("%.1f/s", rate) + "  " + Age(f.lastPicture, now) + "  " + std::to_string(f.reconnects) +
           (f.reconnects == 1 ? " reconnect" : " reconnects") + "  " + ProgressLine::Size(f.stored);
}

void CameraBoard::Say(const std::string& camera, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    Erase();
    std::fprintf(out, "nilo-grab: %s%s\n", camera.empty() ? "" : (camera + ": ").c_str(), text.c_str());
    // The board comes back only if one was drawn before, from the rows Update last kept.
    if (drawn) Draw(last, lastSeconds);
    std::fflush(out);
}

void CameraBoard::Log(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock);
    Erase();
    std::fputs(text.c_str(), out);
    if (drawn) Draw(last, lastSeconds);
    std::fflush(out);
}

double CameraBoard::Rate(const Row& row, double seconds) {
    // Samples are kept by camera name, and a list is made on its first use.
    auto& list = samples[row.name];
    // A camera started again begins a new count.
    if (!list.empty() && list.back().second > row.figures.parts) list.clear();
    list.emplace_back(seconds, row.figures.parts);
    while (list.size() > 2 && seconds - list[1].first >= kRateWindow) list.pop_front();
    const double span = list.back().first - list.front().first;
    // A span of 0.2 s or less, as on a first draw with one sample, gives 0. For example, 100 more
    // pictures over 5.0 s give 20/s.
    return span > 0.2 ? static_cast<double>(list.back().second - list.front().second) / span : 0;
}

void CameraBoard::Update(const std::vector<Row>& rows, double seconds) {
    std::lock_guard<std::mutex> hold(lock);
    last = rows;
    lastSeconds = seconds;
    if (mode != Mode::Board) return;
    // The first draw always happens; later ones wait kInterval after the last.
    if (drawn && seconds - lastDraw < kInterval) return;
    lastDraw = seconds;
    Draw(rows, seconds);
    std::fflush(out);
}

void CameraBoard::Finish(const std::vector<Row>& rows, double seconds) {
    std::lock_guard<std::mutex> hold(lock);
    if (mode == Mode::Board) {
        // In Quiet mode nothing is printed.
        Draw(rows, seconds);
    } else if (mode == Mode::Events) {
        for (const Row& row : rows)
            std::fprintf(out, "%s: %s\n", row.name.c_str(), ProgressLine::Summary(Totals(row.figures)).c_str());
    }
    // Forgetting the shown lines makes a later Erase do nothing, so the final board stays above
    // any later output.
    drawn = false;
    shown.clear();
    std::fflush(out);
}

// Moves up to the board's first line and writes every line again, each
// cleared to its end; a board with fewer lines than before clears the rest.
void CameraBoard::Draw(const std::vector<Row>& rows, double seconds) {
    std::size_t width = 0;
    for (const Row& row : rows) width = std::max(width, row.name.size());
    const WallClock::Time now = clock.Now();
    std::string text;
    // Each line ended with "\n", so the cursor sits below the board and moves up by its line
    // count.
    if (!shown.empty()) text += "\x1b[" + std::to_string(shown.size()) + "A";
    // "\r" goes to column 0 and "\x1b[J" clears to the end of the screen, which also removes lines
    // left over from a longer board.
    text += "\r\x1b[J";
    std::vector<std::string> lines;
    for (const Row& row : rows) {
        lines.push_back(Line(row, width, Rate(row, seconds), now));
        text += lines.back() + "\n";
    }
    std::fputs(text.c_str(), out);
    shown = std::move(lines);
    drawn = true;
}

// Clears the board from the screen, so that an event's line takes its place.
void CameraBoard::Erase() {
    if (mode != Mode::Board || shown.empty()) return;
    std::fputs(("\x1b[" + std::to_string(shown.size()) + "A\r\x1b[J").c_str(), out);
    shown.clear();
}
