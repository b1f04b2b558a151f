#pragma once

#include <filesystem>
#include <vector>

// The folders a run writes into, made and tried before the source is
// opened, so that one that cannot be made or written is known before
// connecting. Those the run made itself, and that nothing was put into, are
// removed at its end: a run that saved nothing leaves no empty folder.
class MadeFolders {
public:
    // Makes the folder and those above it where missing, and writes and
    // removes a file in it. Throws std::runtime_error with the reason.
    void Prepare(const std::filesystem::path& folder);
    // Removes the folders made here that are empty now, deepest first, and
    // stops at the first that is not.
    void RemoveEmpty();

private:
    std::vector<std::filesystem::path> made;  // in the order made: outer first
};
