/*
 * Wraps stdio and std::filesystem calls so that each failure throws with the system's reason in
 * its message. A failure whose errno tells of a full disk or a used-up quota throws
 * GrabFile::NoRoom, which a caller can catch apart from any other failure.
 */
#include "GrabFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

bool DiskFull(int error) {
#if defined(EDQUOT)
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

// A failure of a C library call, whose errno was `error`.
[[noreturn]] void Fail(int error, const std::string& message) {
    if (DiskFull(error)) throw GrabFile::NoRoom(message);
    throw std::runtime_error(message);
}

}  // namespace

std::FILE* GrabFile::Create(const std::filesystem::path& path) {
#if defined(_WIN32)
    std::FILE* file = _wfopen(path.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
    if (file == nullptr) {
        // errno is copied at once: building the message may call functions that change it before
        // Fail decides between NoRoom and other failures.
        const int error = errno;
        Fail(error, "cannot create " + path.string() + ": " + LastError());
    }
    return file;
}

void GrabFile::Write(std::FILE* file, const char* bytes, std::size_t count, const std::string& name) {
    // A count of zero skips fwrite, so an empty part never fails here.
    if (count != 0 && std::fwrite(bytes, 1, count, file) != count) {
        const int error = errno;
        Fail(error, "cannot write " + name + ": " + LastError());
    }
}

void GrabFile::Flush(std::FILE* file, const std::string& name) {
    if (std::fflush(file) != 0) {
        const int error = errno;
        Fail(error, "cannot write " + name + ": " + LastError());
    }
}

void GrabFile::Close(std::FILE* file, const std::string& name) {
    // Both steps run even when the flush fails, so the file is closed either way; each errno, and
    // the flush's reason, are kept before the next call can overwrite them.
    const bool flushed = std::fflush(file) == 0;
    const int flushError = errno;
    const std::string reason = flushed ? std::string() : LastError();
    const bool closed = std::fclose(file) == 0;
    const int closeError = errno;
    // When both fail, the flush's error and reason are the ones reported.
    if (!flushed || !closed)
        Fail(flushed ? closeError : flushError, "cannot write " + name + ": " + (flushed ? LastError() : reason));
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

void GrabFile::MakeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error) return;
    const std::string message = "cannot create the folder " + folder.string() + ": " + error.message();
    // Here the disk-full test goes by the error_code's condition, not by errno.
    if (error == std::errc::no_space_on_device) throw NoRoom(message);
    throw std::runtime_error(message);
}

// Reads errno when called, so it must come right after the failing call; an errno of 0 gives
// "unknown error".
std::string GrabFile::LastError() { return errno != 0 ? std::strerror(errno) : "unknown error"; }
