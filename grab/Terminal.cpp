#include "Terminal.h"

#include <cstdio>

#include "StopSignal.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// Reads one line a byte at a time through `next` (false at the end of the
// input or a failure), until its line end or a stop; a CR is dropped, and
// bytes past `most` are not kept but make the line too long.
template <class Next>
void ReadLine(Next next, std::string& line, std::size_t most, bool& complete, bool& tooLong) {
    for (;;) {
        char c = 0;
        if (!next(c) || StopSignal::Requested()) return;
        if (c == '\n') {
            complete = true;
            return;
        }
        if (c == '\r') continue;
        if (line.size() < most)
            line += c;
        else
            tooLong = true;
    }
}

}  // namespace

bool Terminal::IsTerminal(int fd) {
#if defined(_WIN32)
    // _isatty is true for any character device, the null device too: only
    // a console is a terminal.
    const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    DWORD mode = 0;
    return _isatty(fd) != 0 && GetConsoleMode(GetStdHandle(which), &mode) != 0;
#else
    return isatty(fd) != 0;
#endif
}

bool Terminal::Escapes() {
    if (!IsTerminal(2)) return false;
#if defined(_WIN32)
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(error, &mode)) return false;
    // ENABLE_VIRTUAL_TERMINAL_PROCESSING; older consoles refuse it.
    return (mode & 0x0004) != 0 || SetConsoleMode(error, mode | 0x0004) != 0;
#else
    return true;
#endif
}

// Echo goes off before the prompt appears: what is typed once it shows is
// never echoed (and type-ahead from before it is dropped).
bool Terminal::ReadSecret(const std::string& prompt, std::string& line, std::size_t most) {
    line.clear();
    bool complete = false;
    bool tooLong = false;
#if defined(_WIN32)
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    if (console) SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    ReadLine(
        [input](char& c) {
            DWORD got = 0;
            return ReadFile(input, &c, 1, &got, nullptr) && got != 0;
        },
        line, most, complete, tooLong);
    if (console) SetConsoleMode(input, mode);
#else
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // A signal (Ctrl-C) interrupts the read: it is not restarted.
    ReadLine([](char& c) { return read(STDIN_FILENO, &c, 1) > 0; }, line, most, complete, tooLong);
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
#endif
    // The typed line end was not echoed.
    std::fputs("\n", stderr);
    if (!complete || tooLong) {
        line.assign(line.size(), '\0');
        line.clear();
        return false;
    }
    return true;
}
