// camera_server: the bundled camera for niloexample, and the HTTP server of
// the benchmarks. See usage() below.

#include "CameraFrame.h"
#include "CameraServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Prints the help text: to stdout for --help, and to stderr after a bad argument.
void usage(std::ostream& out) {
    out << "usage: camera_server [options]\n"
           "  --host ADDR        address to listen on (default 127.0.0.1)\n"
           "  --port N           port (default 8088); 0 picks a free one\n"
           "                     prints \"listening on PORT\" once it accepts clients\n"
           "  --fps F            camera pictures per second (default 25; 0: no pauses)\n"
           "  --frames N         camera pictures per stream, then the stream ends\n"
           "                     (default 0: endless)\n"
           "  --dump DIR         write the first N pictures (--frames, default 10)\n"
           "                     to DIR/frameK.jpg exactly as served, and exit\n"
           "  --large            640x480 pictures under a fine grain, about 94 KiB each\n"
           "                     (the size a real camera sends) instead of 320x240 ones\n"
           "                     of a few KB\n"
           "  --repeat N         show the first N pictures over and over (1 to 1024),\n"
           "                     all made before the server listens, so that a stream\n"
           "                     at --fps 0 goes as fast as the client takes it\n"
           "  --blob-size BYTES  body size of GET /blob (default 268435456)\n"
           "  --parts N          part count of GET /parts (default 1000)\n"
           "  --part-size BYTES  part size of GET /parts (default 102400)\n"
           "  --exit-after S     end the server after S seconds (default: never)\n"
           "  --stamp            every part header of a multipart body (the camera and\n"
           "                     /parts, empty parts too) and a snapshot's response\n"
           "                     header carry X-Sent-Monotonic-Us: the send time in\n"
           "                     microseconds of CLOCK_MONOTONIC\n"
           "  --send-log FILE    a line in FILE (made anew) for every part sent (empty\n"
           "                     parts and those of /parts too) and every snapshot,\n"
           "                     written whole and unbuffered as the part goes out, for\n"
           "                     clients that show no headers:\n"
           "                       CONNECTION SEQ MONOTONIC_US WALL_US\n"
           "                     CONNECTION: the connection, from 1 in accept order\n"
           "                     (every accepted one counts); SEQ: the part's number on\n"
           "                     it, from 1; MONOTONIC_US and WALL_US: the send time in\n"
           "                     microseconds of CLOCK_MONOTONIC (the --stamp value) and\n"
           "                     of CLOCK_REALTIME (since 1970); the parts of /parts go\n"
           "                     out in batches, a batch's lines with its time\n"
           "  --chunked          send every body in chunked transfer coding (/blob\n"
           "                     then has no Content-Length); in the multipart ones\n"
           "                     chunks cut across delimiters, part headers and pictures\n"
           "multipart bodies (the camera and /parts), switches that combine with it:\n"
           "  --no-part-length   part headers without Content-Length\n"
           "  --quoted-boundary  the Content-Type parameter as boundary=\"...\"\n"
           "  --boundary-dashes  the parameter begins with the dashes of the\n"
           "                     delimiter lines (boundary=--frame, lines --frame)\n"
           "  --empty-parts      an empty part (a part header, no bytes) between\n"
           "                     every two parts\n"
           "  --no-first-delimiter\n"
           "                     the body starts with the first part's header, and a\n"
           "                     delimiter line follows each part's bytes instead\n"
           "authentication (every path):\n"
           "  --user U --password P\n"
           "                     serve only requests with these credentials; others\n"
           "                     get 401 Unauthorized, the connection kept open\n"
           "  --auth basic|digest\n"
           "                     the scheme (default digest: SHA-256 and MD5, qop=auth)\n"
           "  --auth-close       close the connection after each 401\n"
           "  --auth-stale       answer the first correct Digest answer with a 401\n"
           "                     that says stale=true and gives a new nonce\n"
           "TLS (every connection):\n"
           "  --tls-cert FILE --tls-key FILE\n"
           "                     serve over TLS with this certificate (PEM; the chain\n"
           "                     from the server's own) and its private key (PEM)\n"
           "paths:\n"
           "  /snapshot.jpg      one picture per request (image/jpeg with Content-Length,\n"
           "                     chunked with --chunked), the camera's next one, so two\n"
           "                     in a row differ; the connection closes after it\n"
           "  /blob, /parts      the benchmarks' bodies (above)\n"
           "  any other path     the camera stream\n";
}

// Parses a whole unsigned decimal for the named option and throws invalid_argument naming it
// otherwise. For example, "12x" stops with used 2, which is not its size 3, so it is rejected.
// "-1" would wrap to 2^64-1 in stoull, so a leading '-' is refused.
std::uint64_t number(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        // Both unparsable text (invalid_argument) and values above 2^64-1 (out_of_range) end here
        // and become the same message below.
        used = 0;
    }
    if (used == 0 || used != text.size() || text[0] == '-')
        throw std::invalid_argument(option + " needs a whole number, not \"" + text + "\"");
    return value;
}

// Writes pictures 0 to frames-1 as DIR/frameK.jpg in the size the server would use, and stops with
// 1 at the first failed write. Files already written stay. A file that cannot be opened leaves the
// stream failed, so the flush check catches that case as well.
int dump(const std::string& directory, std::uint64_t frames, const CameraServerOptions& options) {
    const CameraFrame::Size size = options.large ? CameraFrame::Size::Large : CameraFrame::Size::Small;
    for (std::uint64_t k = 0; k < frames; ++k) {
        const std::string name = directory + "/frame" + std::to_string(k) + ".jpg";
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        // With --repeat the index wraps as the stream does: with repeat 4, k 6 becomes picture 2.
        // --repeat only accepts 1 to 1024, so 0 means it was not given and k is used as it stands.
        const std::string bytes = CameraFrame::jpeg(options.repeat != 0 ? k % options.repeat : k, size);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file.flush()) {
            std::cerr << "camera_server: cannot write " << name << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Reads the options into CameraServerOptions, checks how they combine, then either dumps pictures
// or listens and serves. Exit codes are 0 for help, 2 for bad arguments, and 1 for a failed dump
// write or a server error.
int main(int argc, char** argv) {
    CameraServerOptions options;
    std::string dumpDirectory;
    bool framesGiven = false;
    bool userGiven = false;
    std::uint64_t exitAfter = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            // Help returns at once, so arguments after it are never checked.
            if (option == "--help" || option == "-h") {
                usage(std::cout);
                return 0;
            }
            // Switches without a value.
            struct Switch {
                const char* name;
                bool CameraServerOptions::*member;
                bool value;
            };
            // Each switch writes a fixed value into a bool field through a member pointer. The
            // "--no-" switches store false into a positive field, and repeating a switch changes
            // nothing.
            static const Switch kSwitches[] = {
                {"--stamp", &CameraServerOptions::stamp, true},
                {"--large", &CameraServerOptions::large, true},
                {"--chunked", &CameraServerOptions::chunked, true},
                {"--no-part-length", &CameraServerOptions::partLength, false},
                {"--quoted-boundary", &CameraServerOptions::quotedBoundary, true},
                {"--boundary-dashes", &CameraServerOptions::boundaryDashes, true},
                {"--empty-parts", &CameraServerOptions::emptyParts, true},
                {"--no-first-delimiter", &CameraServerOptions::firstDelimiter, false},
                {"--auth-close", &CameraServerOptions::authClose, true},
                {"--auth-stale", &CameraServerOptions::authStale, true},
            };
            const Switch* matched = nullptr;
            // No break is needed because the names are distinct, so at most one entry matches.
            for (const Switch& candidate : kSwitches)
                if (option == candidate.name) matched = &candidate;
            if (matched != nullptr) {
                options.*(matched->member) = matched->value;
                continue;
            }
            // Every option that is not a switch takes the next argument as its value, even one
            // starting with "--". So "--host --port" sets the host to "--port". A lone unknown
            // last option gets this message rather than the one below.
            if (i + 1 >= argc) throw std::invalid_argument("unknown option or missing value: " + option);
            const std::string value = argv[++i];
            if (option == "--host") {
                options.host = value;
            } else if (option == "--port") {
                const std::uint64_t port = number(option, value);
                // 0 passes and asks for a free port. 70000 is rejected here before the cast to
                // int.
                if (port > 65535) throw std::invalid_argument("--port must be at most 65535");
                options.port = static_cast<int>(port);
            } else if (option == "--fps") {
                // Parsed as a double. The negated comparison also rejects NaN, because "nan"
                // parses fully but nan >= 0 is false. "inf" fails the upper bound.
                std::size_t used = 0;
                try {
                    options.fps = std::stod(value, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                if (used == 0 || used != value.size() || !(options.fps >= 0) || options.fps > 1e6)
                    throw std::invalid_argument("--fps needs a number from 0 to 1000000");
            } else if (option == "--frames") {
                options.frames = number(option, value);
                // Remembered so that --dump with an explicit --frames 0 writes nothing, while
                // leaving it out writes 10.
                framesGiven = true;
            } else if (option == "--repeat") {
                options.repeat = number(option, value);
                if (options.repeat < 1 || options.repeat > 1024)
                    throw std::invalid_argument("--repeat needs a number from 1 to 1024");
            } else if (option == "--dump") {
                dumpDirectory = value;
            } else if (option == "--blob-size") {
                options.blobSize = number(option, value);
            } else if (option == "--parts") {
                options.parts = number(option, value);
            } else if (option == "--part-size") {
                options.partSize = number(option, value);
                // 1ull << 30 is 1073741824 bytes.
                if (options.partSize > (1ull << 30)) throw std::invalid_argument("--part-size must be at most 1 GiB");
            } else if (option == "--exit-after") {
                exitAfter = number(option, value);
            } else if (option == "--user") {
                options.user = value;
                userGiven = true;
            } else if (option == "--password") {
                options.password = value;
            } else if (option == "--send-log") {
                options.sendLogFile = value;
            } else if (option == "--tls-cert") {
                options.tlsCertificate = value;
            } else if (option == "--tls-key") {
                options.tlsKey = value;
            } else if (option == "--auth") {
                if (value == "basic")
                    options.auth = CameraAuth::Scheme::Basic;
                else if (value == "digest")
                    options.auth = CameraAuth::Scheme::Digest;
                else
                    throw std::invalid_argument("--auth is basic or digest, not \"" + value + "\"");
            } else {
                throw std::invalid_argument("unknown option: " + option);
            }
        }
        // --user without --auth picks Digest. This runs before the checks below, so they see the
        // chosen scheme.
        if (userGiven && options.auth == CameraAuth::Scheme::None) options.auth = CameraAuth::Scheme::Digest;
        // After the line above, any scheme set at this point without --user came from --auth
        // alone.
        if (options.auth != CameraAuth::Scheme::None && !userGiven)
            throw std::invalid_argument("--auth needs --user (and --password)");
        // Auth is still None here only if neither --user nor --auth was given.
        if ((options.authClose || options.authStale) && options.auth == CameraAuth::Scheme::None)
            throw std::invalid_argument("--auth-close and --auth-stale need --user");
        if (options.authStale && options.auth != CameraAuth::Scheme::Digest)
            throw std::invalid_argument("--auth-stale needs --auth digest");
        // Exactly one of the two given is an error; with neither, the server runs without TLS.
        if (options.tlsCertificate.empty() != options.tlsKey.empty())
            throw std::invalid_argument("--tls-cert and --tls-key go together");
        // Basic credentials are user ":" password: the user cannot hold a colon.
        if (options.auth == CameraAuth::Scheme::Basic && options.user.find(':') != std::string::npos)
            throw std::invalid_argument("a Basic user cannot contain ':'");
    } catch (const std::exception& e) {
        // Every parse and combination error ends here, followed by the usage text on stderr.
        std::cerr << "camera_server: " << e.what() << "\n";
        usage(std::cerr);
        return 2;
    }

    // Dumping returns before a server is built, so no socket is opened and the TLS files are not
    // read.
    if (!dumpDirectory.empty()) return dump(dumpDirectory, framesGiven ? options.frames : 10, options);

    // A client that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Any exception from building, listening or running the server ends with exit code 1.
        CameraServer server(options);
        const int port = server.listen();
        // std::endl flushes, so a parent reading the pipe sees the port as soon as listen()
        // returns. With --port 0 this is the port that was picked.
        std::cout << "listening on " << port << std::endl;
        if (exitAfter > 0)
            std::thread([exitAfter] {
                std::this_thread::sleep_for(std::chrono::seconds(exitAfter));
                // std::_Exit runs no destructors or atexit handlers, so it does not wait on server
                // threads or on the server object.
                std::_Exit(0);
            }).detach();
        // Blocks while serving. If it returns normally, main falls off its end and the exit code
        // is 0.
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "camera_server: " << e.what() << "\n";
        return 1;
    }
}
