/*
 * Formats run figures into a status line, a summary line and readable sizes. The status line is
 * drawn on one terminal row by returning to its start with a carriage return and padding over any
 * characters left from before. Draw records the width and the time of the last drawing. Update
 * uses that time to limit rewrites to one per kInterval, and Clear uses the width to blank exactly
 * what was drawn.
 */
#include "ProgressLine.h"

#include <cinttypes>

namespace {

std::string Format(const char* format, double value) {
    char text[64];
    // Text longer than 63 characters is cut by snprintf.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Count(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Under a millisecond, the rate is reported as 0 instead of a huge quotient.
double Rate(double amount, double seconds) { return seconds > 0.001 ? amount / seconds : 0; }

std::string BitRate(std::uint64_t bytes, double seconds) {
    const double bits = Rate(static_cast<double>(bytes) * 8, seconds);
    // 250000 bytes in 2 s make 1000000 bit/s, shown as 1.00 Mbit/s; 100000 bytes in 2 s give 400.0
    // kbit/s.
    if (bits >= 1e6) return Format("%.2f Mbit/s", bits / 1e6);
    return Format("%.1f kbit/s", bits / 1e3);
}

std::string Elapsed(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds);
    char text[32];
    // 3725 seconds read 1:02:05; hours do not wrap.
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", whole / 3600, static_cast<unsigned>(whole / 60 % 60),
                  static_cast<unsigned>(whole % 60));
    return text;
}

}  // namespace

ProgressLine::ProgressLine(Mode mode_, std::FILE* out_) : mode(mode_), out(out_) {}

void ProgressLine::Update(const GrabFigures& figures) {
    if (mode != Mode::Line) return;
    // The first drawing is immediate. Clear does not reset lastDraw, so the redraw after a Clear
    // still waits for the interval.
    if (drawnOnce && figures.seconds - lastDraw < kInterval) return;
    Draw(figures);
}

void ProgressLine::Clear() {
    if (mode != Mode::Line || !shown) return;
    std::fprintf(out, "\r%*s\r", static_cast<int>(width), "");
    std::fflush(out);
    shown = false;
    width = 0;
}

void ProgressLine::Finish(const GrabFigures& figures) {
    if (mode == Mode::Line) {
        // Drawn regardless of the interval, so the final figures are the ones left on the line.
        Draw(figures);
        std::fputs("\n", out);
        shown = false;
        width = 0;
    } else if (mode == Mode::Summary) {
        std::fprintf(out, "%s\n", Summary(figures).c_str());
    }
    std::fflush(out);
}

std::string ProgressLine::Size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // 1536 bytes give 1.5 KiB; the unit stops at TiB, so larger values show more than 1024 TiB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return Format("%.1f ", value) + units[unit];
}

std::string ProgressLine::Status(const GrabFigures& f) {
    return Count(f.parts, "part", "parts") + "  " + Size(f.bytes) + "  " +
           Format("%.1f parts/s", Rate(static_cast<double>(f.parts), f.seconds)) + "  " + BitRate(f.bytes, f.seconds) +
           "  " + Elapsed(f.seconds) + "  " + Count(f.reconnects, "reconnect", "reconnects");
}

std::string ProgressLine::Summary(const GrabFigures& f) {
    return Count(f.parts, "part", "parts") + ", " + Count(f.bytes, "byte", "bytes") + " in " +
           Format("%.1f s", f.seconds) + " (" + Format("%.1f parts/s", Rate(static_cast<double>(f.parts), f.seconds)) +
           ", " + BitRate(f.bytes, f.seconds) + "), " + Count(f.reconnects, "reconnect", "reconnects");
}

void ProgressLine::Draw(const GrabFigures& figures) {
    const std::string text = Status(figures);
    // Rewritten in place: back to the start of the line, and blanks over
    // whatever of a longer previous text would show.
    const int pad = width > text.size() ? static_cast<int>(width - text.size()) : 0;
    std::fprintf(out, "\r%s%*s", text.c_str(), pad, "");
    std::fflush(out);
    shown = true;
    drawnOnce = true;
    width = text.size();
    lastDraw = figures.seconds;
}
