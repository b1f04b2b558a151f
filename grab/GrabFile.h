#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

// The few file operations nilo-grab needs, with the reason of a failure in
// the message of a std::runtime_error.
class GrabFile {
public:
    // The failure was a full disk (or a used-up quota): a recorder waits for
    // room where any other failure ends the run.
    class NoRoom : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Opens a file for writing bytes, emptying it.
    static std::FILE* Create(const std::filesystem::path& path);
    // Writes all bytes.
    static void Write(std::FILE* file, const char* bytes, std::size_t count, const std::string& name);
    // Hands what the stream buffers to the system.
    static void Flush(std::FILE* file, const std::string& name);
    // Flushes and closes; the file is closed also when this throws.
    static void Close(std::FILE* file, const std::string& name);
    // Gives `from` the name `to`, replacing a file of that name.
    static void Rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Makes the folder and those above it where missing.
    static void MakeFolders(const std::filesystem::path& folder);
    // Why the last C library call failed.
    static std::string LastError();
};
