#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "FileNamePattern.h"

// Where a recording's files go: under one folder, named by a pattern, their
// folders made as needed. A file is written under its temporary name and
// then given a final name that no file has yet: a clash gets "-1", "-2" ...
// before the extension, so that no picture of this run or an earlier one is
// ever written over.
class FileNamer {
public:
    // replace: the final name is taken even when a file has it, replacing
    // that file (nilo-grab's numbered names without the recorder's options).
    FileNamer(std::filesystem::path folder, FileNamePattern pattern, bool replace);

    const std::filesystem::path& Folder() const { return folder; }
    const FileNamePattern& Pattern() const { return pattern; }

    // Makes the folder. Throws std::runtime_error.
    void MakeFolder() const;
    // Removes the files that an earlier run left half written: those with
    // this pattern's temporary names. Returns how many.
    std::size_t RemoveStaleTemps() const;
    // Calls `visit` for each file under the folder whose name the pattern
    // could have made (a clash suffix allowed), with its path relative to
    // the folder; looks only into the pattern's own folders.
    void ForEachFile(const std::function<void(const std::filesystem::directory_entry& file)>& visit) const;

    // The file's temporary name, its folders made. Throws
    // std::runtime_error (GrabFile::NoRoom for a full disk).
    std::filesystem::path Temp(const FileNamePattern::Fields& fields) const;
    // The final name for the file.
    std::filesystem::path Final(const FileNamePattern::Fields& fields);

private:
    void Walk(const std::function<void(const std::filesystem::directory_entry&, const std::string&)>& visit) const;

    std::filesystem::path folder;
    FileNamePattern pattern;
    bool replace;
    // The last name that clashed, and the suffix it got: a pattern without
    // {seq} clashes many times in a row, and the search goes on from there.
    std::string lastClash;
    std::uint64_t lastSuffix = 0;
};
