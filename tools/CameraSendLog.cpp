/*
 * Writes the send log. record formats all the lines of one batch into a single string before it
 * takes the lock, then hands that string to the file under the mutex. A write that fails or writes
 * nothing ends that call and is reported on stderr only the first time, while later calls still
 * try to write.
 */
#include "CameraSendLog.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

std::uint64_t microseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Seconds and nanoseconds are folded into microseconds; for example, 2 s and 1,500,000 ns give
    // 2,001,500.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

CameraSendLog::Time CameraSendLog::Time::now() {
    Time time;
    time.monotonicUs = microseconds(CLOCK_MONOTONIC);
    time.wallUs = microseconds(CLOCK_REALTIME);
    return time;
}

CameraSendLog::CameraSendLog(const std::string& path) : path(path) {
    // O_TRUNC empties a log left by an earlier run, and O_APPEND puts every write at the current
    // end of the file.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open the send log " + path + ": " + std::strerror(errno));
}

CameraSendLog::~CameraSendLog() { ::close(fd); }

void CameraSendLog::record(std::uint64_t connection, std::uint64_t firstSequence, std::uint64_t count,
                           const Time& sent) {
    std::string lines;
    // Four 20-digit numbers, three spaces and the newline take at most 84 bytes, so each line
    // fits.
    char line[96];
    for (std::uint64_t k = 0; k < count; ++k) {
        const int length = std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                                         connection, firstSequence + k, sent.monotonicUs, sent.wallUs);
        lines.append(line, static_cast<std::size_t>(length));
    }
    // The lock covers only the writing, so the formatting above does not hold up other threads.
    std::lock_guard<std::mutex> hold(lock);
    const char* data = lines.data();
    std::size_t left = lines.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A measurement with lines missing must not pass unnoticed, but
            // the camera goes on serving.
            if (!failed) std::fprintf(stderr, "camera_server: cannot write the send log %s: %s\n", path.c_str(),
                                      written < 0 ? std::strerror(errno) : "nothing written");
            failed = true;
            return;
        }
        // After a partial write, the loop steps past what went out and writes the rest.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}
