#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// The camera server's send log: one line per part (or snapshot) that went
// out, so that a client that shows no headers can still be measured against
// the send times.
//
//     CONNECTION SEQ MONOTONIC_US WALL_US
//
// CONNECTION counts the accepted connections from 1, SEQ the parts sent on
// that connection from 1; the two times are those the part's stamp would
// carry, in microseconds of CLOCK_MONOTONIC and CLOCK_REALTIME. Client
// threads write at once: each call is one write() to a file opened for
// appending, so lines never mix, and nothing is buffered in the process, so
// a reader of the file sees a line as soon as it is written. No fsync: a
// reader on the same machine does not need the disk.
class CameraSendLog {
public:
    // When a part was handed to the system, on both clocks.
    struct Time {
        std::uint64_t monotonicUs = 0;
        std::uint64_t wallUs = 0;
        static Time now();
    };

    // Creates the file, or empties it. Throws std::runtime_error.
    explicit CameraSendLog(const std::string& path);
    ~CameraSendLog();
    CameraSendLog(const CameraSendLog&) = delete;
    CameraSendLog& operator=(const CameraSendLog&) = delete;

    // The lines of `count` parts sent together at `sent` on one connection,
    // numbered from firstSequence, in one write.
    void record(std::uint64_t connection, std::uint64_t firstSequence, std::uint64_t count, const Time& sent);

private:
    std::string path;
    int fd = -1;
    std::mutex lock;      // one write at a time, and the failure said once
    bool failed = false;  // a write failed and was reported on stderr
};
