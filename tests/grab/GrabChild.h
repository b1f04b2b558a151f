#pragma once

// nilo-grab as a child process that a test signals (Linux): started in a
// folder of the test's, its standard input and output the null device and
// its standard error in the file stderr.txt there.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "TimeScale.h"

extern char** environ;

namespace grabtest {

// nilo-grab in `folder`, with `extra` entries in its environment (which
// never has the developer's NILO_PASSWORD).
class Running {
public:
    Running(std::vector<std::string> arguments, const std::string& folder_, std::vector<std::string> extra = {})
        : folder(folder_) {
        arguments.insert(arguments.begin(), NILO_GRAB);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // An extra entry replaces an inherited one of its name: the program
        // would read the first.
        const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const bool replaced = std::any_of(extra.begin(), extra.end(),
                                              [&](const std::string& x) { return name(x) == name(entry); });
            if (!replaced && name(entry) != "NILO_PASSWORD") environment.push_back(entry);
        }
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string errors = folder + "/stderr.txt";
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Running() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Sends the signal; the exit code once it ended (-1: killed, or not
    // within 10 s), and how long that took.
    int Stop(int signal, double& seconds) {
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid, signal);
        int status = 0;
        const auto deadline = sent + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ended = true;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool Alive() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // Sends a signal without waiting for anything (SIGHUP).
    void Signal(int signal) const { ::kill(pid, signal); }
    // What it wrote on standard error so far.
    std::string Errors() const { return testsupport::readFile(folder + "/stderr.txt"); }

private:
    std::string folder;
    std::vector<std::string> environment;
    pid_t pid = -1;
    bool ended = false;
};

// Waits up to 10 s (times the time scale) for `ready`.
inline bool Eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 * testsupport::TimeScale());
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace grabtest
