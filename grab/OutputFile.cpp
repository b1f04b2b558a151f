#include "OutputFile.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "GrabFile.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// A stream on a copy of standard output; standard output itself then leads
// to standard error.
std::FILE* MoveStandardOutputAside() {
    std::cout.flush();
    std::fflush(stdout);
#if defined(_WIN32)
    const int copy = _dup(1);
    if (copy < 0 || _dup2(2, 1) != 0) throw std::runtime_error("cannot use standard output: " + GrabFile::LastError());
    _setmode(copy, _O_BINARY);
    std::FILE* stream = _fdopen(copy, "wb");
#else
    const int copy = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (copy < 0 || dup2(2, 1) < 0) throw std::runtime_error("cannot use standard output: " + GrabFile::LastError());
    std::FILE* stream = fdopen(copy, "wb");
#endif
    if (stream == nullptr) throw std::runtime_error("cannot use standard output: " + GrabFile::LastError());
    return stream;
}

}  // namespace

OutputFile::OutputFile(const std::string& name_) : name(name_ == "-" ? std::string("standard output") : name_) {
    stream = name_ == "-" ? MoveStandardOutputAside() : GrabFile::Create(name_);
}

OutputFile::~OutputFile() {
    if (stream != nullptr) std::fclose(stream);
}

void OutputFile::Close() {
    if (stream == nullptr) return;
    std::FILE* closing = stream;
    stream = nullptr;
    GrabFile::Close(closing, name);
}
