#pragma once

// The first pictures the bundled camera serves, as its --dump writes them
// (frame0.jpg, frame1.jpg, ...), for tests that compare what a reader saved
// with what the camera sent.

#include <stdexcept>
#include <string>
#include <vector>

#include "RunProcess.h"
#include "TempDir.h"

namespace testsupport {

// Dumps `count` pictures into `folder` and returns them in order; raises
// when the camera server cannot.
inline std::vector<std::string> DumpCameraFrames(const std::string& cameraServer, const std::string& folder,
                                                 int count) {
    const auto dump = RunProcess({cameraServer, "--dump", folder, "--frames", std::to_string(count)}, folder);
    if (!dump.finished || dump.exitCode != 0) throw std::runtime_error("camera_server --dump failed: " + dump.err);
    std::vector<std::string> frames;
    for (int k = 0; k < count; ++k) frames.push_back(readFile(folder + "/frame" + std::to_string(k) + ".jpg"));
    return frames;
}

// The same, through a folder of its own that is gone afterwards.
inline std::vector<std::string> DumpCameraFrames(const std::string& cameraServer, int count) {
    TempDir dir;
    return DumpCameraFrames(cameraServer, dir.path, count);
}

}  // namespace testsupport
