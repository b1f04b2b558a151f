#pragma once

#include <cstddef>
#include <string>

// A password kept in a file, as the camera programs take one (never on the
// command line, where other users see it): the file's first line, without
// its line end.
class PasswordFile {
public:
    // The longest password taken.
    static constexpr std::size_t kLimit = 1024;

    // False with the reason when the file cannot be read or its first line
    // is longer than kLimit.
    static bool Read(const std::string& name, std::string& password, std::string& reason);
};
