#pragma once

// nilo-relay (or another server) as a process for as long as a test needs
// it: its first output line is read with a bound (nilo-relay prints where
// it listens), its standard error goes to a file the test can read, and it
// is signalled, waited for with a bound, or killed when the object goes
// (or when the test process dies).

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace relaytest {

class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> arguments, int seconds = 10)
        : errorsPath(folder / "stderr"), process(std::move(arguments), errorsPath) {
        firstLine = process.firstLine(seconds);
        const std::size_t colon = firstLine.rfind(':');
        if (firstLine.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port = std::atoi(firstLine.c_str() + colon + 1);
    }

    void Signal(int signal) const { process.Signal(signal); }
    // The exit code once it has ended, within `seconds` (-1: killed then,
    // or ended by a signal).
    int Wait(int seconds) { return process.Wait(seconds); }

    std::string Errors() const {
        std::ifstream in(errorsPath);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string firstLine;  // "listening on http://127.0.0.1:PORT/" once it serves
    int port = 0;           // 0: it did not say it listens

private:
    testsupport::TempDir folder;
    std::string errorsPath;
    testsupport::ChildProcess process;
};

// TCP connections established to a local port (the camera's, say), as the
// system's socket tables list them.
inline int ConnectionsTo(int port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            if (!(fields >> slot >> local >> remote >> state)) continue;
            const std::size_t colon = local.rfind(':');
            if (state == "01" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                ++count;
        }
    }
    return count;
}

}  // namespace relaytest
