/*
 * Builds one camera's chain of sinks from its settings, and checks beforehand, without touching
 * the disk, that those settings fit together. Check answers in the command line's words. The
 * constructor then picks one stream, segment files or part files. For files with the recorder's
 * care, it makes the folder, removes stale temporaries and starts retention before the writer that
 * reports to it. An --fps sink goes in front last, and Sink hands out whichever sink is in front.
 * Close takes the chain down from the front, so the rate sink goes before what it feeds.
 */
#include "Recording.h"

#include <stdexcept>

#include "PartFiles.h"
#include "PartStream.h"

namespace {

// Any one of the three rules means files may be deleted, which turns on the recorder's care.
bool Keeps(const CameraConfig& camera) { return camera.keep > 0 || camera.maxSize > 0 || camera.minFree > 0; }

}  // namespace

std::string Recording::Check(const CameraConfig& camera, const Options& options) {
    // A stream is -o without --segment: one named file, or standard output for "-".
    const bool stream = !camera.output.empty() && camera.segment == 0;
    if (!camera.name.empty() && !camera.output.empty()) return "--name names part files: not with -o";
    if (camera.segment > 0 && camera.output.empty()) return "--segment needs -o PATTERN, the segments' names";
    if (camera.segment > 0 && camera.output == "-") return "--segment writes files: not -o -";
    if (stream && Keeps(camera)) return "--keep, --max-size and --min-free delete files: not with one stream (-o FILE)";
    // Segments check their -o pattern and named parts their --name; plain numbered parts have
    // nothing to check.
    const std::string& text = camera.segment > 0 ? camera.output : camera.name;
    if (text.empty()) return std::string();
    // Only the file-name part of a segment pattern goes to the pattern check, not its folder.
    const std::string pattern = camera.segment > 0 ? FileNamePattern::SplitFolder(text).second : text;
    std::string reason = FileNamePattern::Check(pattern);
    if (reason.empty()) {
        // Building the pattern catches what the syntax check lets through but the camera name or
        // the UTC setting rejects.
        try {
            FileNamePattern(pattern, camera.camera, options.utc);
        } catch (const std::invalid_argument& e) {
            reason = e.what();
        }
    }
    // The reason is prefixed with the option and its quoted text, as in --name "TEXT" followed by
    // the reason.
    if (!reason.empty()) return std::string(camera.segment > 0 ? "-o " : "--name ") + "\"" + text + "\" " + reason;
    return std::string();
}

Recording::Recording(const CameraConfig& camera, const Options& options, WallClock& clock, FreeSpace& space, Say say) {
    const bool stream = !camera.output.empty() && camera.segment == 0;
    // A --segment value above 0 always sets this, so segments always have a retention to hand to
    // the SegmentWriter below.
    const bool recorder = options.recorder || !camera.name.empty() || camera.segment > 0 || Keeps(camera);
    if (stream) {
        output = std::make_unique<OutputFile>(camera.output);
        sink = std::make_unique<PartStream>(output->Stream(), output->Name());
    } else {
        if (camera.segment > 0) {
            // A relative output is under the camera's dir (a configuration
            // file may give both; the command line gives no --dir with -o).
            const auto [folder, pattern] = FileNamePattern::SplitFolder(camera.output);
            const std::filesystem::path under =
                camera.dir == "." ? std::filesystem::path(folder) : std::filesystem::path(camera.dir) / folder;
            namer = std::make_unique<FileNamer>(under.lexically_normal(),
                                                FileNamePattern(pattern, camera.camera, options.utc), false);
        } else if (!camera.name.empty()) {
            namer = std::make_unique<FileNamer>(camera.dir, FileNamePattern(camera.name, camera.camera, options.utc),
                                                false);
        } else {
            // The last argument is true only without the recorder's care, where numbered names
            // replace what is there.
            namer = std::make_unique<FileNamer>(camera.dir, FileNamePattern::Numbered(options.prefix), !recorder);
        }
        namer->MakeFolder();
        // Without the recorder's care, retention stays null, and PartFiles gets that null.
        if (recorder) {
            namer->RemoveStaleTemps();
            retention = std::make_unique<Retention>(
                *namer, Retention::Rules{camera.keep, camera.maxSize, camera.minFree}, clock, space, std::move(say));
            retention->Start();
        }
        if (camera.segment > 0) {
            segments = std::make_unique<SegmentWriter>(*namer, camera.segment, *retention, clock);
        } else {
            sink = std::make_unique<PartFiles>(*namer, retention.get());
        }
    }
    // Rate limiting wraps whichever sink is at the end of the chain.
    front = segments ? static_cast<PartSink*>(segments.get()) : sink.get();
    if (camera.fps > 0) {
        fps = std::make_unique<FpsSink>(*front, camera.fps, clock);
        front = fps.get();
    }
}

Recording::~Recording() = default;

void Recording::Close() {
    // The rate sink is released first, since it refers to the sink behind it. The output file
    // closes last, after the stream sink that writes into it.
    fps.reset();
    if (segments) segments->Close();
    sink.reset();
    if (output) output->Close();
}
