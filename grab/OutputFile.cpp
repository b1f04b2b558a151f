/*
 * Opens the -o destination at construction and notes whether the file was new, so that Close can
 * remove a file this run made when nothing was written and the source never opened. Standard
 * output is only flushed, never closed.
 */
#include "OutputFile.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "GrabFile.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

OutputFile::OutputFile(const std::string& name_) : name(name_ == "-" ? std::string("standard output") : name_) {
    if (name_ == "-") {
#if defined(_WIN32)
        // Pictures are bytes: no CR before each LF.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        stream = stdout;
        return;
    }
    std::error_code error;
    // Asked before Create makes the file, so `made` is set only for a file absent before.
    const bool existed = std::filesystem::exists(name_, error);
    stream = GrabFile::Create(name_);
    if (!existed) made = name_;
}

OutputFile::~OutputFile() {
    // After Close the stream is null; standard output is left open.
    if (stream != nullptr && stream != stdout) std::fclose(stream);
}

void OutputFile::Close(bool unused) {
    if (stream == nullptr) return;
    std::FILE* closing = stream;
    stream = nullptr;
    if (closing == stdout) {
        GrabFile::Flush(closing, name);
        return;
    }
    // The file was opened empty and only written, so a position of 0 means no bytes.
    const bool empty = std::ftell(closing) == 0;
    GrabFile::Close(closing, name);
    std::error_code ignored;
    if (unused && empty && !made.empty()) std::filesystem::remove(made, ignored);
}
