#pragma once

#include <cstddef>
#include <string>

// The terminal, where there is one: whether a standard stream is one, and a
// secret read from it without echo.
class Terminal {
public:
    // fd: 0, 1 or 2.
    static bool IsTerminal(int fd);
    // Whether the terminal on standard error moves the cursor as escape
    // sequences say (a Windows console is asked to); a board of lines
    // redrawn in place needs it.
    static bool Escapes();
    // Writes the prompt on standard error and reads one line from standard
    // input with echo off, without its line end. False at the end of input,
    // when a stop was requested meanwhile, or when the line is longer than
    // `most` bytes. Echo is back on when it returns.
    static bool ReadSecret(const std::string& prompt, std::string& line, std::size_t most);
};
