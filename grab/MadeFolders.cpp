/*
 * Records the folders Prepare itself created so that RemoveEmpty can take them away. Prepare finds
 * the missing levels before creating them, then proves the target writable with a probe file;
 * RemoveEmpty goes through the record deepest first.
 */
#include "MadeFolders.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "GrabFile.h"

namespace fs = std::filesystem;

void MadeFolders::Prepare(const fs::path& folder) {
    const fs::path target = folder.empty() ? fs::path(".") : folder.lexically_normal();
    // The folders missing now, outer first.
    std::vector<fs::path> missing;
    std::error_code error;
    // For a/b/c where only a exists, this walk leaves `missing` as a/b, then a/b/c.
    for (fs::path at = target; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
        missing.insert(missing.begin(), at);
        // At a root, parent_path gives the same path back, and the walk would never end.
        if (at == at.parent_path()) break;
    }
    GrabFile::MakeFolders(target);
    for (const fs::path& each : missing)
        if (std::find(made.begin(), made.end(), each) == made.end()) made.push_back(each);
    if (!fs::is_directory(target, error))
        throw std::runtime_error("cannot write into " + target.string() + ": not a folder");
    // A folder may exist and still refuse files (its rights, a read-only
    // file system): one file tells.
    const fs::path probe = target / ".nilo-grab-probe.tmp";
    std::FILE* file = nullptr;
    try {
        file = GrabFile::Create(probe);
    } catch (const std::exception& e) {
        // "cannot create PROBE: REASON": the reason is what counts.
        const std::string message = e.what();
        // The last ": " is taken, so a colon and space inside the probe's path do not cut the
        // reason.
        const std::size_t colon = message.rfind(": ");
        throw std::runtime_error("cannot write into " + target.string() + ": " +
                                 (colon == std::string::npos ? message : message.substr(colon + 2)));
    }
    std::fclose(file);
    fs::remove(probe, error);
}

void MadeFolders::RemoveEmpty() {
    std::error_code error;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        // Stops at the first folder that is not empty or cannot be checked; those above it hold
        // it, so they are kept too.
        if (!fs::is_directory(*it, error) || !fs::is_empty(*it, error) || error) break;
        fs::remove(*it, error);
    }
    // Cleared either way: a second call removes nothing.
    made.clear();
}
