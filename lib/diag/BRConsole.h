#pragma once

#include <string>
#include <string_view>

// The library's diagnostic lines on the process's standard streams. Each line
// is composed first and handed to the stream in one write, with its line end,
// then flushed, so lines that several threads write at the same time never
// run into each other.
//
// NILO_QUIET=1 in the environment silences them. A thread may instead take
// the lines its own calls write (Capture): the reading interface turns them
// into a source's log and reasons, and never writes to the streams.
class BRConsole {
public:
    static void Out(std::string_view line);  // standard output
    static void Err(std::string_view line);  // standard error

    // While one exists, the lines this thread writes are appended to
    // `lines`, each with its line end, instead of going to the streams.
    // Captures nest; the innermost takes the lines.
    class Capture {
    public:
        explicit Capture(std::string& lines);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;

    private:
        std::string* previous;
    };
};
