#pragma once

// The bundled camera server as a child process on a loopback port, for the
// tests that read a real camera. Linux only (the camera server is a POSIX
// program).

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace testsupport {

class CameraProcess {
public:
    // port 0: a free one. The camera ends itself after `exitAfter` seconds,
    // so that a test that dies leaves nothing running for long.
    CameraProcess(const std::string& program, std::vector<std::string> options, int port = 0, int exitAfter = 60) {
        std::vector<std::string> command = {program, "--port", std::to_string(port), "--exit-after",
                                            std::to_string(exitAfter)};
        command.insert(command.end(), options.begin(), options.end());
        process = std::make_unique<ChildProcess>(command);
        const std::string line = process->firstLine();
        if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("camera_server said: " + line);
        this->port = std::stoi(line.substr(13));
    }

    int Port() const { return port; }
    std::string Url(const std::string& path = "/camera.mjpg") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Kills it at once, as a camera that loses power.
    void Kill() { process.reset(); }

private:
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

}  // namespace testsupport
