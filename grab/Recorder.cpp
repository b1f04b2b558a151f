/*
 * Runs one Recording and one Grabber for each camera in a camera table, each grabber on its own
 * thread. The main thread polls every kLook for a stop or reload signal, updates the board and the
 * optional status file, and ends when every camera has ended. Load reads and checks the whole
 * table, including passwords and source options, before anything changes, so a bad table either
 * prevents the start or leaves running cameras alone on reload. Reload keeps cameras whose
 * settings are unchanged, restarts changed ones and halts removed ones.
 */
#include "Recorder.h"

#include <algorithm>
#include <stdexcept>

#include "Password.h"
#include "SourceOptions.h"
#include "StopSignal.h"

namespace {

using Key = CameraConfig::Key;

// How often the main thread looks at the cameras, the signals and the board.
constexpr std::chrono::milliseconds kLook{100};

// Whether two tables ask for the same recording: a camera whose settings
// are the same goes on untouched through a reload.
bool SameSettings(const CameraConfig& a, const CameraConfig& b) {
    // Each field that affects a recording is compared; a difference in any one of them restarts
    // the camera on reload.
    return a.camera == b.camera && a.url == b.url && a.user == b.user && a.passwordFile == b.passwordFile &&
           a.pins == b.pins && a.caFile == b.caFile && a.headers == b.headers && a.dir == b.dir && a.name == b.name &&
           a.output == b.output && a.segment == b.segment && a.keep == b.keep && a.maxSize == b.maxSize &&
           a.minFree == b.minFree && a.every == b.every && a.fps == b.fps && a.reconnect == b.reconnect &&
           a.stall == b.stall;
}

bool CredentialsIn(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(scheme + 3, end - (scheme + 3)).find('@') != std::string::npos;
}

}  // namespace

Recorder::Recorder(Settings settings_, CameraBoard& board_, WallClock& clock_, FreeSpace& space_)
    : settings(std::move(settings_)), board(board_), clock(clock_), space(space_) {
    settings.recording.recorder = true;
}

Recorder::~Recorder() {
    for (auto& camera : cameras) Halt(*camera);
}

double Recorder::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Recorder::Where(const CameraConfig& camera, Key key) const {
    const std::string where = camera.Where(key);
    // When the table cannot point to the key, the message names the camera's section in the table
    // file.
    return where.empty() ? settings.path + ": cameras." + camera.camera : where;
}

bool Recorder::Load(bool ask, Loaded& loaded, int& code) {
    // Failures return code 2, unless the password prompt was stopped.
    code = 2;
    const auto fail = [&](const std::string& reason) {
        board.Say("", reason);
        return false;
    };
    try {
        loaded.cameras = CameraConfig::Load(settings.path, settings.defaults, settings.rules);
    } catch (const CameraConfig::Error& e) {
        return fail(e.what());
    }
    for (const CameraConfig& camera : loaded.cameras) {
        const Recording::Problem problem = Recording::Check(camera, settings.recording);
        if (!problem.reason.empty()) return fail(Where(camera, problem.key) + ": " + problem.reason);
    }
    // Each pair is checked once: with three cameras, the pairs are (0,1), (0,2) and (1,2).
    for (std::size_t a = 0; a < loaded.cameras.size(); ++a) {
        for (std::size_t b = a + 1; b < loaded.cameras.size(); ++b) {
            const std::string overlap = Recording::Overlap(loaded.cameras[a], loaded.cameras[b], settings.recording);
            if (!overlap.empty())
                return fail(settings.path + ": cameras." + loaded.cameras[a].camera + " and cameras." +
                            loaded.cameras[b].camera + ": " + overlap);
        }
    }
    for (const CameraConfig& camera : loaded.cameras) {
        std::optional<std::string> password;
        // A password asked on the terminal is kept for the camera's user.
        const auto running = std::find_if(cameras.begin(), cameras.end(),
                                          [&](const auto& c) { return c->config.camera == camera.camera; });
        // On reload no prompt is allowed. Reusing the running camera's password, when the user is
        // the same and there is no password file, avoids failing where the start had asked.
        if (running != cameras.end() && (*running)->password && !camera.passwordFile &&
            (*running)->config.user == camera.user) {
            password = (*running)->password;
        } else {
            std::string text;
            std::string reason;
            const std::string prompt = "Password for " + camera.user.value_or("") + " (camera " + camera.camera + "): ";
            switch (Password::For(camera, ask, prompt, text, reason)) {
                case Password::Found::Yes:
                    password = text;
                    break;
                case Password::Found::None:
                    break;
                case Password::Found::Failed:
                    return fail(Where(camera, camera.passwordFile ? Key::PasswordFile : Key::User) + ": " + reason);
                case Password::Found::Stopped:
                    code = Grabber::kStopped;
                    return false;
            }
        }
        nilo::Options options;
        // Options are built here only to find problems; Launch builds them again for the grabber.
        const SourceOptions::Problem problem = SourceOptions::Make(camera, password, options);
        if (!problem.reason.empty()) return fail(Where(camera, problem.key) + ": " + problem.reason);
        loaded.passwords[camera.camera] = password;
    }
    return true;
}

int Recorder::Start() {
    start = std::chrono::steady_clock::now();
    Loaded loaded;
    int code = 0;
    // Nothing starts when the table fails its checks.
    if (!Load(true, loaded, code)) return code;
    if (!settings.statusPath.empty())
        status = std::make_unique<StatusFile>(settings.statusPath, clock,
                                              [this](const std::string& text) { board.Say("", text); });
    for (const CameraConfig& config : loaded.cameras) {
        auto camera = std::make_unique<Camera>();
        camera->config = config;
        camera->password = loaded.passwords[config.camera];
        cameras.push_back(std::move(camera));
    }
    // Every folder is tried before any camera connects.
    for (auto& camera : cameras) {
        if (!Launch(*camera)) {
            // Halt passes over cameras not yet launched, since they have no grabber.
            for (auto& started : cameras) Halt(*started);
            return Grabber::kFailed;
        }
    }
    return 0;
}

bool Recorder::Launch(Camera& camera) {
    const std::string name = camera.config.camera;
    const auto say = [this, name](const std::string& text) { board.Say(name, text); };
    camera.code = Grabber::kDone;
    camera.failedToStart = false;
    // A relaunched camera starts with fresh figures and codes.
    camera.last = Grabber::Figures();
    try {
        camera.recording = std::make_unique<Recording>(camera.config, settings.recording, clock, space, say);
    } catch (const std::exception& e) {
        say(e.what());
        camera.failedToStart = true;
        camera.code = Grabber::kFailed;
        camera.last.state = "failed";
        camera.last.lastError = e.what();
        camera.last.ended = true;
        return false;
    }
    nilo::Options options;
    // Its problems were already ruled out by Load, so the result is not checked.
    SourceOptions::Make(camera.config, camera.password, options);
    Grabber::Settings run;
    run.url = camera.config.url;
    run.count = settings.count;
    run.seconds = settings.seconds;
    run.reconnect = camera.config.reconnect;
    // Whether any credentials exist: a user, a password, or credentials written in the URL.
    run.credentials = camera.config.user || camera.password || CredentialsIn(camera.config.url);
    run.authHint = "give the camera a user (and a password-file) in " + settings.path;
    Grabber::Say log;
    if (settings.log) log = [this](const std::string& text) { board.Log(text); };
    camera.grabber =
        std::make_unique<Grabber>(run, options.get(), camera.recording->Sink(), camera.recording->Kept(), say, log);
    // Started now, the thread owns the grabber until Halt joins it.
    Grabber* grabber = camera.grabber.get();
    // The Camera lives in a unique_ptr, so this address stays valid while the camera moves between
    // vectors on reload.
    int* code = &camera.code;
    camera.thread = std::thread([grabber, code] { *code = grabber->Run(); });
    return true;
}

void Recorder::Halt(Camera& camera) {
    if (!camera.grabber) return;
    camera.grabber->Stop();
    if (camera.thread.joinable()) camera.thread.join();
    // Read after the join, so the last figures include everything the thread did.
    camera.last = camera.grabber->Now();
    try {
        camera.recording->Close(!camera.last.opened);
    } catch (const std::exception& e) {
        // A failure to close is reported and turns the camera's result into kFailed.
        board.Say(camera.config.camera, e.what());
        camera.code = Grabber::kFailed;
    }
    // The grabber goes first, before the recording whose sink and Kept it was given.
    camera.grabber.reset();
    camera.recording.reset();
}

void Recorder::Reload() {
    Loaded loaded;
    int code = 0;
    if (!Load(false, loaded, code)) {
        board.Say("", settings.path + " was not reloaded: the cameras go on as they were");
        return;
    }
    std::vector<std::unique_ptr<Camera>> next;
    std::vector<std::pair<Camera*, bool>> starting;  // and whether it ran before
    for (const CameraConfig& config : loaded.cameras) {
        const auto found = std::find_if(cameras.begin(), cameras.end(),
                                        [&](const auto& c) { return c && c->config.camera == config.camera; });
        if (found != cameras.end() && SameSettings((*found)->config, config)) {
            // Moving leaves a null entry in cameras, which both the search and the loop over
            // removed cameras skip.
            next.push_back(std::move(*found));
            continue;
        }
        const bool changed = found != cameras.end();
        std::unique_ptr<Camera> camera;
        if (changed) {
            // Its files may be where the new settings put them: the old
            // recording is closed first.
            camera = std::move(*found);
            Halt(*camera);
        } else {
            camera = std::make_unique<Camera>();
        }
        camera->config = config;
        camera->password = loaded.passwords[config.camera];
        starting.emplace_back(camera.get(), changed);
        next.push_back(std::move(camera));
    }
    // Whatever is still non-null was not in the new table; all of these are halted before any
    // camera launches.
    for (auto& gone : cameras) {
        if (!gone) continue;
        Halt(*gone);
        board.Say(gone->config.camera, "stopped: no longer in " + settings.path);
    }
    cameras = std::move(next);
    // A camera whose Launch fails has already said why and shows as failed.
    for (const auto& [camera, again] : starting)
        if (Launch(*camera))
            board.Say(camera->config.camera, again ? "started again with its new settings" : "started");
}

std::vector<CameraBoard::Row> Recorder::Rows() const {
    std::vector<CameraBoard::Row> rows;
    for (const auto& camera : cameras)
        rows.push_back({camera->config.camera, camera->grabber ? camera->grabber->Now() : camera->last});
    return rows;
}

void Recorder::Report(bool now) {
    if (!status) return;
    std::vector<StatusFile::Camera> list;
    for (const CameraBoard::Row& row : Rows()) {
        StatusFile::Camera entry;
        entry.name = row.name;
        entry.state = row.figures.state;
        entry.parts = row.figures.parts;
        entry.bytes = row.figures.bytes;
        entry.lastPicture = row.figures.lastPicture;
        entry.reconnects = row.figures.reconnects;
        entry.lastError = row.figures.lastError;
        list.push_back(entry);
    }
    status->Update(list, now);
}

int Recorder::Run() {
    for (;;) {
        if (StopSignal::Requested()) break;
        if (StopSignal::ReloadRequested()) Reload();
        const std::vector<CameraBoard::Row> rows = Rows();
        board.Update(rows, Elapsed());
        Report(false);
        // With no cameras, all_of is true and the loop ends at once.
        if (std::all_of(rows.begin(), rows.end(), [](const CameraBoard::Row& row) { return row.figures.ended; })) break;
        std::this_thread::sleep_for(kLook);
    }
    for (auto& camera : cameras) Halt(*camera);
    Report(true);
    board.Finish(Rows(), Elapsed());
    // A stop takes precedence over any failure in the result.
    if (StopSignal::Requested()) return Grabber::kStopped;
    const bool failed = std::any_of(cameras.begin(), cameras.end(),
                                    [](const auto& c) { return c->failedToStart || c->code == Grabber::kFailed; });
    return failed ? Grabber::kFailed : Grabber::kDone;
}
