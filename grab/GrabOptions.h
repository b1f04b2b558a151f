#pragma once

#include <cstdint>
#include <string>

// What one run of nilo-grab does, as its command line says.
struct GrabOptions {
    std::string url;
    std::string dir = ".";         // where parts are saved as files
    std::string prefix = "part-";  // file names: prefix, six-digit number, extension
    std::string output;            // one stream instead of files: a file name, "-" for standard output
    std::uint64_t count = 0;       // stop after this many parts (0: no limit)
    double seconds = 0;            // stop after this many seconds (0: no limit)
    double stall = 0;              // a source silent this long has failed (0: never)
    bool reconnect = false;
    bool quiet = false;
    bool log = false;
    // Passed to ConnectURL only when given: otherwise credentials in the URL
    // itself apply.
    bool hasUser = false;
    std::string user;
    bool hasPassword = false;
    std::string password;
};
