#pragma once

// nilo-relay (or another server) as a process for as long as a test needs
// it: its first output line is read with a bound (nilo-relay prints where
// it listens), its standard error goes to a file the test can read, and it
// is signalled, waited for with a bound, or killed when the object goes
// (or when the test process dies).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace relaytest {

class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> arguments, int seconds = 10) {
        errorsPath = folder / "stderr";
        std::vector<char*> argv;  // built before fork: the child only calls exec
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const int errors = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(errors, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        ::close(errors);
        output = fds[0];
        firstLine = ReadLine(seconds);
        const std::size_t colon = firstLine.rfind(':');
        if (firstLine.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port = std::atoi(firstLine.c_str() + colon + 1);
    }
    ~RelayProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    void Signal(int signal) const {
        if (pid > 0) ::kill(pid, signal);
    }

    // The exit code once it has ended, within `seconds` (-1: killed then,
    // or ended by a signal).
    int Wait(int seconds) {
        if (pid <= 0) return exitCode;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                pid = -1;
                return exitCode = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Errors() const {
        std::ifstream in(errorsPath);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string firstLine;  // "listening on http://127.0.0.1:PORT/" once it serves
    int port = 0;           // 0: it did not say it listens

private:
    std::string ReadLine(int seconds) {
        std::string line;
        char c = 0;
        while (line.empty() || line.back() != '\n') {
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, seconds * 1000) <= 0 || ::read(output, &c, 1) != 1) return line;
            line += c;
        }
        line.pop_back();
        return line;
    }

    testsupport::TempDir folder;
    std::string errorsPath;
    pid_t pid = -1;
    int output = -1;
    int exitCode = -1;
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
