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

bool Terminal::IsTerminal(int fd) {
#if defined(_WIN32)
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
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
    for (;;) {
        char c = 0;
        DWORD got = 0;
        if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0 || StopSignal::Requested()) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        if (c == '\r') continue;
        if (line.size() < most)
            line += c;
        else
            tooLong = true;
    }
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
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        // A signal (Ctrl-C) interrupts the read: it is not restarted.
        if (got <= 0 || StopSignal::Requested()) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        if (c == '\r') continue;
        if (line.size() < most)
            line += c;
        else
            tooLong = true;
    }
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
