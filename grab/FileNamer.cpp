/*
 * Places a recording's files in one folder through a FileNamePattern. Temp gives the path a
 * picture is written to first, making its folders; Final gives the name it takes when done, adding
 * a clash suffix unless replacing. Walk scans the folder recursively, goes down only into folders
 * the pattern could make, and hands each regular file with its '/'-separated relative path to a
 * visitor. RemoveStaleTemps and ForEachFile filter that walk through MatchesTemp and Matches, so
 * only names the pattern could have made are touched. lastClash and lastSuffix carry the last
 * clash over to the next call of Final.
 */
#include "FileNamer.h"

#include <system_error>
#include <vector>

#include "GrabFile.h"

namespace fs = std::filesystem;

FileNamer::FileNamer(fs::path folder_, FileNamePattern pattern_, bool replace_)
    : folder(std::move(folder_)), pattern(std::move(pattern_)), replace(replace_) {}

void FileNamer::MakeFolder() const { GrabFile::MakeFolders(folder); }

void FileNamer::Walk(const std::function<void(const fs::directory_entry&, const std::string&)>& visit) const {
    std::error_code error;
    // An error opening or advancing the iterator ends the walk without a report; a missing folder
    // gives no visits.
    fs::recursive_directory_iterator it(folder, error);
    const fs::recursive_directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        // generic_string uses '/', which is what the pattern's matchers split on.
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        std::error_code kind;
        if (entry.is_directory(kind)) {
            // Only into folders the pattern makes.
            if (!pattern.MatchesFolder(relative)) it.disable_recursion_pending();
        } else if (entry.is_regular_file(kind)) {
            visit(entry, relative);
        }
    }
}

std::size_t FileNamer::RemoveStaleTemps() const {
    // Paths are gathered first and removed after the walk, so removal does not disturb the
    // iteration.
    std::vector<fs::path> stale;
    Walk([&](const fs::directory_entry& entry, const std::string& relative) {
        if (pattern.MatchesTemp(relative)) stale.push_back(entry.path());
    });
    std::size_t removed = 0;
    for (const fs::path& path : stale) {
        std::error_code error;
        // A failed removal is skipped; only removals that succeed are counted.
        if (fs::remove(path, error)) ++removed;
    }
    return removed;
}

void FileNamer::ForEachFile(const std::function<void(const fs::directory_entry& file)>& visit) const {
    Walk([&](const fs::directory_entry& entry, const std::string& relative) {
        if (pattern.Matches(relative)) visit(entry);
    });
}

fs::path FileNamer::Temp(const FileNamePattern::Fields& fields) const {
    const fs::path path = folder / fs::path(pattern.TempName(fields));
    // This creates the folders named by the pattern's '/' parts before the file is written.
    if (path.has_parent_path()) GrabFile::MakeFolders(path.parent_path());
    return path;
}

fs::path FileNamer::Final(const FileNamePattern::Fields& fields) {
    const std::string name = pattern.Name(fields);
    std::error_code error;
    // With `replace` the plain name is used even if it exists; an error from exists also counts as
    // no clash.
    if (replace || !fs::exists(folder / fs::path(name), error)) return folder / fs::path(name);
    // A repeated clash on the same name continues after the last suffix: once "b-3.jpg" has been
    // given, the next clash on "b.jpg" tries 4 first.
    std::uint64_t suffix = name == lastClash ? lastSuffix + 1 : 1;
    while (fs::exists(folder / fs::path(FileNamePattern::WithSuffix(name, suffix)), error)) ++suffix;
    lastClash = name;
    lastSuffix = suffix;
    return folder / fs::path(FileNamePattern::WithSuffix(name, suffix));
}
