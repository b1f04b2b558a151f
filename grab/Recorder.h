#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CameraBoard.h"
#include "CameraConfig.h"
#include "FreeSpace.h"
#include "Grabber.h"
#include "Recording.h"
#include "StatusFile.h"
#include "WallClock.h"

// The cameras of a configuration file (--config) recorded in one process,
// each by a thread of its own that reads its source and writes its files,
// so that a camera whose disk or network is slow holds up no other. The
// main thread draws the board, keeps the status file and reloads the file
// on SIGHUP: cameras added start, cameras removed stop, cameras whose
// settings changed start again, and the others go on untouched; a file that
// no longer reads, or whose cameras do not go together, is reported and
// changes nothing.
class Recorder {
public:
    // What the command line gives beside the file.
    struct Settings {
        std::string path;              // the configuration file
        CameraConfig defaults;         // the command line's camera settings
        CameraConfig::Rules rules;     // the keys nilo-grab takes
        Recording::Options recording;  // prefix, UTC
        std::uint64_t count = 0;       // parts per camera (0: no limit)
        double seconds = 0;            // per camera (0: no limit)
        bool log = false;              // the protocol log
        std::string statusPath;        // --status, or empty
    };

    Recorder(Settings settings, CameraBoard& board, WallClock& clock = WallClock::System(),
             FreeSpace& space = FreeSpace::System());
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Reads the file, checks every camera and starts them: 0, or the exit
    // code after the reason was said (2 for the file's mistakes, 1 for a
    // folder that cannot be written, 130 for Ctrl-C at a password prompt).
    int Start();
    // Until every camera has ended, or Ctrl-C: the exit code (130 after a
    // stop, 1 when a camera failed, else 0).
    int Run();

private:
    struct Camera {
        CameraConfig config;
        std::optional<std::string> password;
        std::unique_ptr<Recording> recording;
        std::unique_ptr<Grabber> grabber;
        std::thread thread;
        int code = Grabber::kDone;
        bool failedToStart = false;
        Grabber::Figures last;  // once it has ended and been closed
    };

    // The file's cameras, checked as a whole, with their passwords: empty
    // and `reason` said (with file, line and key) when something is wrong.
    // `ask`: a password may be asked on the terminal.
    struct Loaded {
        std::vector<CameraConfig> cameras;
        std::map<std::string, std::optional<std::string>> passwords;
    };
    bool Load(bool ask, Loaded& loaded, int& code);
    // Makes the camera's recording and grabber and starts its thread;
    // false when its folders cannot be written (said).
    bool Launch(Camera& camera);
    // Stops the camera's thread and closes its recording.
    void Halt(Camera& camera);
    void Reload();
    std::vector<CameraBoard::Row> Rows() const;
    void Report(bool now);
    double Elapsed() const;
    std::string Where(const CameraConfig& camera, CameraConfig::Key key) const;

    Settings settings;
    CameraBoard& board;
    WallClock& clock;
    FreeSpace& space;
    std::unique_ptr<StatusFile> status;
    std::vector<std::unique_ptr<Camera>> cameras;  // in the order the file is read (by name)
    std::chrono::steady_clock::time_point start;
};
