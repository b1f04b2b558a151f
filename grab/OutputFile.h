#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// Where -o sends the bytes: a file, or standard output ("-"), in binary
// mode. The file is made before the source is opened, so that a name that
// cannot be written is known before connecting.
class OutputFile {
public:
    // Throws std::runtime_error.
    explicit OutputFile(const std::string& name);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* Stream() const { return stream; }
    // How messages call it.
    const std::string& Name() const { return name; }
    // Flushes and closes; throws std::runtime_error when that fails.
    // unused: the source never opened, and a file this run made is removed
    // when it is still empty, as if the run had not been.
    void Close(bool unused = false);

private:
    std::FILE* stream = nullptr;
    std::string name;
    std::filesystem::path made;  // the file, when this run made it
};
