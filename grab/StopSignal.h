#pragma once

// Ctrl-C and requests to end (SIGINT and SIGTERM; console control events on
// Windows) ask the run to stop after its current read. A second Ctrl-C ends
// the program at once.
class StopSignal {
public:
    static void Install();
    static bool Requested();
};
