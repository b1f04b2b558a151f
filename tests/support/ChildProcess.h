#pragma once

// A program run as a child process for as long as a test needs it, such as a
// server: its first output line is read with a bound, its standard error
// goes to a file when asked, it can be signalled and waited for with a
// bound, and it is killed when the object goes (or when the test process
// dies).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // errorsPath: the file its standard error is written to ("": the test's own).
    explicit ChildProcess(std::vector<std::string> arguments, const std::string& errorsPath = "") {
        std::vector<char*> argv;  // built before fork: the child only calls exec
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const int errors =
            errorsPath.empty() ? -1 : ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], STDOUT_FILENO);
            if (errors >= 0) ::dup2(errors, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (errors >= 0) ::close(errors);
        output = fds[0];
    }
    ~ChildProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first line of standard output, without its line end; what came so
    // far when `seconds` pass or the program closes its output first.
    std::string firstLine(int seconds = 10) {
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

private:
    pid_t pid = -1;
    int output = -1;
    int exitCode = -1;
};

}  // namespace testsupport
