#pragma once

#include <cstdio>
#include <string>

// Where -o sends the bytes: a file, or standard output ("-").
//
// For standard output the process's own is moved aside first: the stream
// writes to a copy of it, and standard output itself then leads to standard
// error. Whatever else writes a line to standard output (the library prints
// a few diagnostic lines there) cannot mix into the bytes.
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
    void Close();

private:
    std::FILE* stream = nullptr;
    std::string name;
};
