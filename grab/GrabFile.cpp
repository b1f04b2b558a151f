#include "GrabFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

std::FILE* GrabFile::Create(const std::filesystem::path& path) {
#if defined(_WIN32)
    std::FILE* file = _wfopen(path.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
    if (file == nullptr) throw std::runtime_error("cannot create " + path.string() + ": " + LastError());
    return file;
}

void GrabFile::Write(std::FILE* file, const char* bytes, std::size_t count, const std::string& name) {
    if (count != 0 && std::fwrite(bytes, 1, count, file) != count)
        throw std::runtime_error("cannot write " + name + ": " + LastError());
}

void GrabFile::Close(std::FILE* file, const std::string& name) {
    const bool flushed = std::fflush(file) == 0;
    const std::string reason = flushed ? std::string() : LastError();
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed) throw std::runtime_error("cannot write " + name + ": " + (flushed ? LastError() : reason));
}

void GrabFile::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(_WIN32)
    // The C library's rename refuses to replace a file on Windows.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        throw std::runtime_error("cannot rename " + from.string() + " to " + to.string() + ": error " +
                                 std::to_string(GetLastError()));
#else
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("cannot rename " + from.string() + " to " + to.string() + ": " + LastError());
#endif
}

std::string GrabFile::LastError() { return errno != 0 ? std::strerror(errno) : "unknown error"; }
