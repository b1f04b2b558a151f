#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// The few file operations nilo-grab needs, with the reason of a failure in
// the message of a std::runtime_error.
class GrabFile {
public:
    // Opens a file for writing bytes, emptying it.
    static std::FILE* Create(const std::filesystem::path& path);
    // Writes all bytes.
    static void Write(std::FILE* file, const char* bytes, std::size_t count, const std::string& name);
    // Flushes and closes; the file is closed also when this throws.
    static void Close(std::FILE* file, const std::string& name);
    // Gives `from` the name `to`, replacing a file of that name.
    static void Rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Why the last C library call failed.
    static std::string LastError();
};
