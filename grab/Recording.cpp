#include "Recording.h"

#include <stdexcept>
#include <system_error>

#include "PartFiles.h"
#include "PartStream.h"

namespace fs = std::filesystem;

namespace {

using Key = CameraConfig::Key;

bool Keeps(const CameraConfig& camera) { return camera.keep > 0 || camera.maxSize > 0 || camera.minFree > 0; }

bool Stream(const CameraConfig& camera) { return !camera.output.empty() && camera.segment == 0; }

// {camera} in the file of one stream stands for the camera's name.
std::string StreamFile(const CameraConfig& camera) {
    std::string file = camera.output;
    const std::string field = "{camera}";
    for (std::size_t at = file.find(field); at != std::string::npos; at = file.find(field, at + camera.camera.size()))
        file.replace(at, field.size(), camera.camera);
    return file;
}

// Where a camera's files go: the folder and the pattern of their names, or
// the one file of a stream.
struct Layout {
    std::string stream;  // the -o file, "-" for standard output; empty: files
    fs::path folder;
    std::string pattern;  // empty: the numbered names
};

Layout LayoutOf(const CameraConfig& camera) {
    Layout layout;
    if (Stream(camera)) {
        layout.stream = StreamFile(camera);
    } else if (camera.segment > 0) {
        // A relative output is under the camera's dir (a configuration file
        // may give both; the command line gives no --dir with -o).
        const auto [folder, pattern] = FileNamePattern::SplitFolder(camera.output);
        layout.folder = camera.dir == "." ? fs::path(folder) : fs::path(camera.dir) / folder;
        layout.pattern = pattern;
    } else {
        layout.folder = camera.dir;
        layout.pattern = camera.name;
    }
    layout.folder = layout.folder.lexically_normal();
    return layout;
}

FileNamePattern PatternOf(const CameraConfig& camera, const Layout& layout, const Recording::Options& options) {
    return layout.pattern.empty() ? FileNamePattern::Numbered(options.prefix)
                                  : FileNamePattern(layout.pattern, camera.camera, options.utc);
}

fs::path Absolute(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// `path` relative to `folder` when it lies under it ("/" between folders);
// empty otherwise.
std::string Under(const fs::path& path, const fs::path& folder) {
    const std::string relative = path.lexically_relative(folder).generic_string();
    if (relative.empty() || relative == "." || relative.rfind("..", 0) == 0) return std::string();
    return relative;
}

// Names a camera's pattern makes, and those of its files while written, as
// full paths: a few of them stand for all when two patterns are compared.
std::vector<fs::path> Samples(const FileNamePattern& pattern, const fs::path& folder, bool segments) {
    std::vector<fs::path> names;
    // 2024-03-05 07:08:09.045 UTC.
    const FileNamePattern::Time moment{std::chrono::milliseconds(1709622489045LL)};
    for (const char* ext : {"jpg", "png", "bin", "mjpeg"}) {
        if (segments != (std::string(ext) == "mjpeg")) continue;
        for (const std::uint64_t seq : {1ULL, 1234567ULL}) {
            const FileNamePattern::Fields fields{moment, seq, ext};
            names.push_back(folder / pattern.Name(fields));
            names.push_back(folder / pattern.TempName(fields));
        }
    }
    return names;
}

}  // namespace

Recording::Problem Recording::Check(const CameraConfig& camera, const Options& options) {
    const bool stream = Stream(camera);
    if (!camera.name.empty() && !camera.output.empty()) return {"--name names part files: not with -o", Key::Name};
    if (camera.segment > 0 && camera.output.empty())
        return {"--segment needs -o PATTERN, the segments' names", Key::Segment};
    if (camera.segment > 0 && camera.output == "-") return {"--segment writes files: not -o -", Key::Output};
    if (stream && Keeps(camera)) {
        const Key key = camera.keep > 0 ? Key::Keep : camera.maxSize > 0 ? Key::MaxSize : Key::MinFree;
        return {"--keep, --max-size and --min-free delete files: not with one stream (-o FILE)", key};
    }
    const Key key = camera.segment > 0 ? Key::Output : Key::Name;
    const std::string& text = camera.segment > 0 ? camera.output : camera.name;
    if (text.empty()) return {};
    const std::string pattern = camera.segment > 0 ? FileNamePattern::SplitFolder(text).second : text;
    std::string reason = FileNamePattern::Check(pattern);
    if (reason.empty()) {
        try {
            FileNamePattern(pattern, camera.camera, options.utc);
        } catch (const std::invalid_argument& e) {
            reason = e.what();
        }
    }
    if (!reason.empty())
        return {std::string(camera.segment > 0 ? "-o " : "--name ") + "\"" + text + "\" " + reason, key};
    return {};
}

std::string Recording::Overlap(const CameraConfig& a, const CameraConfig& b, const Options& options) {
    const Layout layouts[2] = {LayoutOf(a), LayoutOf(b)};
    const CameraConfig* cameras[2] = {&a, &b};
    if (!layouts[0].stream.empty() && !layouts[1].stream.empty()) {
        const bool same = layouts[0].stream == "-" || layouts[1].stream == "-"
                              ? layouts[0].stream == layouts[1].stream
                              : Absolute(layouts[0].stream) == Absolute(layouts[1].stream);
        return same ? "both write into " + (layouts[0].stream == "-" ? "standard output" : layouts[0].stream)
                    : std::string();
    }
    // Each one's names (or its stream's file) against the other's pattern.
    for (int k = 0; k < 2; ++k) {
        const Layout& mine = layouts[k];
        const Layout& other = layouts[1 - k];
        if (!other.stream.empty()) continue;
        const fs::path otherFolder = Absolute(other.folder);
        const FileNamePattern otherPattern = PatternOf(*cameras[1 - k], other, options);
        std::vector<fs::path> names;
        if (!mine.stream.empty()) {
            if (mine.stream != "-") names.push_back(mine.stream);
        } else {
            names = Samples(PatternOf(*cameras[k], mine, options), Absolute(mine.folder), cameras[k]->segment > 0);
        }
        for (const fs::path& name : names) {
            const std::string relative = Under(Absolute(name), otherFolder);
            if (!relative.empty() && (otherPattern.Matches(relative) || otherPattern.MatchesTemp(relative)))
                return "their files would mix in " + other.folder.string() +
                       " (give each its own dir, or {camera} in its name or output)";
        }
    }
    return std::string();
}

Recording::Recording(const CameraConfig& camera, const Options& options, WallClock& clock, FreeSpace& space, Say say) {
    const Layout layout = LayoutOf(camera);
    const bool recorder = options.recorder || !camera.name.empty() || camera.segment > 0 || Keeps(camera);
    if (!layout.stream.empty()) {
        if (layout.stream != "-") folders.Prepare(fs::path(layout.stream).parent_path());
        output = std::make_unique<OutputFile>(layout.stream);
        sink = std::make_unique<PartStream>(output->Stream(), output->Name());
    } else {
        folders.Prepare(layout.folder);
        // Numbered names without the recorder's options replace what is
        // there, as they always did.
        namer = std::make_unique<FileNamer>(layout.folder, PatternOf(camera, layout, options),
                                            layout.pattern.empty() && !recorder);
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
    front = segments ? static_cast<PartSink*>(segments.get()) : sink.get();
    if (camera.fps > 0) {
        fps = std::make_unique<FpsSink>(*front, camera.fps, clock);
        front = fps.get();
    }
}

Recording::~Recording() {
    try {
        Close(true);
    } catch (...) {
    }
}

void Recording::Close(bool unused) {
    fps.reset();
    if (segments) segments->Close();
    sink.reset();
    if (output) output->Close(unused);
    folders.RemoveEmpty();
}
