#pragma once

// Helpers for the tests of the programs in tools/: camera_server as a child
// process, a strict decoder of chunked bodies and a JPEG decoder run through
// djpeg, besides the loopback client, the child process and the temporary
// folder of tests/support.

#include "ChildProcess.h"
#include "LoopbackClient.h"
#include "TempDir.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tooltest {

using testsupport::ChildProcess;
using testsupport::LoopbackClient;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// camera_server started on a free port with the given options; it ends
// itself after a minute at the latest.
struct CameraServerProcess {
    explicit CameraServerProcess(std::vector<std::string> options) : process(withProgram(std::move(options))) {
        const std::string line = process.firstLine();
        const std::string prefix = "listening on ";
        if (line.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("server said: " + line);
        port = std::stoi(line.substr(prefix.size()));
    }
    static std::vector<std::string> withProgram(std::vector<std::string> options) {
        options.insert(options.begin(), {CAMERA_SERVER, "--port", "0", "--exit-after", "60"});
        return options;
    }
    ChildProcess process;
    int port = 0;
};

// A chunked body decoded strictly: every chunk's size line, bytes and line
// end, then the last chunk and the blank line, then nothing. The offsets
// (in the decoded body) where chunks end are collected.
struct Dechunked {
    bool ok = false;
    std::string body;
    std::set<std::size_t> chunkEnds;
};

inline Dechunked dechunk(const std::string& wire) {
    Dechunked out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = wire.find("\r\n", at);
        if (lineEnd == std::string::npos || lineEnd == at) return out;
        const std::string sizeText = wire.substr(at, lineEnd - at);
        if (sizeText.find_first_not_of("0123456789abcdef") != std::string::npos) return out;
        const std::size_t size = std::stoul(sizeText, nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) {
            out.ok = wire.compare(at, std::string::npos, "\r\n") == 0;
            return out;
        }
        if (wire.size() < at + size + 2 || wire.compare(at + size, 2, "\r\n") != 0) return out;
        out.body.append(wire, at, size);
        out.chunkEnds.insert(out.body.size());
        at += size + 2;
    }
}

inline std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

struct DecodedPicture {
    bool ok = false;          // djpeg exited 0 and printed nothing
    std::string diagnostics;  // what djpeg printed
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes JPEG bytes with djpeg into grey levels.
inline DecodedPicture decodeWithDjpeg(const std::string& jpeg) {
    DecodedPicture picture;
    TempDir dir;
    writeFile(dir / "in.jpg", jpeg);
    const std::string command = std::string("'") + NILO_DJPEG + "' -grayscale -pnm -outfile '" + (dir / "out.pgm") +
                                "' '" + (dir / "in.jpg") + "' 2>'" + (dir / "err.txt") + "'";
    const int status = std::system(command.c_str());
    picture.diagnostics = readFile(dir / "err.txt");
    picture.ok = status == 0 && picture.diagnostics.empty();
    std::istringstream pgm(readFile(dir / "out.pgm"));
    std::string magic;
    int maximum = 0;
    if (!(pgm >> magic >> picture.width >> picture.height >> maximum) || magic != "P5" || maximum != 255) {
        picture.ok = false;
        return picture;
    }
    pgm.get();  // the single white space before the samples
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    pgm.read(reinterpret_cast<char*>(picture.pixels.data()), static_cast<std::streamsize>(picture.pixels.size()));
    if (pgm.gcount() != static_cast<std::streamsize>(picture.pixels.size())) picture.ok = false;
    return picture;
}

}  // namespace tooltest
