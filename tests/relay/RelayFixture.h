#pragma once

// The relay's server in the test process, on a free loopback port, with
// fake cameras behind its Feed seam, serving on a thread of its own until
// the fixture goes (or Stop).

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeCameras.h"
#include "RelayServer.h"

namespace relaytest {

// Options for the tests: cameras by name, the times shortened.
inline RelayOptions TestOptions(const std::vector<std::string>& cameras, bool onDemand = false) {
    RelayOptions options;
    options.port = 0;
    for (const std::string& name : cameras) {
        CameraSettings camera;
        camera.name = name;
        camera.url = "http://127.0.0.1:9/" + name;
        camera.onDemand = onDemand;
        options.cameras.push_back(camera);
    }
    options.linger = std::chrono::milliseconds(300);
    options.firstPictureWait = std::chrono::milliseconds(1500);
    options.requestTimeout = std::chrono::milliseconds(500);
    options.viewerTimeout = std::chrono::seconds(3);
    options.closeTimeout = std::chrono::milliseconds(500);
    options.stopTimeout = std::chrono::seconds(2);
    return options;
}

class RelayFixture {
    // Before the server, whose messages they take.
    std::mutex lock;
    std::vector<std::string> messages;

public:
    RelayFixture(const RelayOptions& options, FakeCameras& cameras)
        : server(options, cameras.Factory(), [this](const std::string& line) {
              const std::lock_guard<std::mutex> hold(lock);
              messages.push_back(line);
          }) {
        port = server.Listen();
        thread = std::thread([this] { server.Run(); });
    }
    ~RelayFixture() { Stop(); }
    RelayFixture(const RelayFixture&) = delete;
    RelayFixture& operator=(const RelayFixture&) = delete;

    // Stops the relay as Ctrl-C does and waits until it has.
    void Stop() {
        if (!thread.joinable()) return;
        server.Stop();
        thread.join();
    }

    std::vector<std::string> Messages() {
        const std::lock_guard<std::mutex> hold(lock);
        return messages;
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    RelayServer server;
    int port = 0;

private:
    std::thread thread;
};

}  // namespace relaytest
