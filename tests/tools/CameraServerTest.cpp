// camera_server as a process, seen from a raw loopback socket: the framing
// byte for byte, the pictures through djpeg, --dump against the stream, the
// finite bodies of the benchmarks, the snapshots, and the send times (--stamp
// and --send-log).

#include "CameraFrame.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <time.h>

#include <functional>
#include <map>
#include <numeric>
#include <sstream>

namespace {

using tooltest::ChildProcess;
using tooltest::LoopbackClient;

const std::string crlf = "\r\n";

using Server = tooltest::CameraServerProcess;
using tooltest::get;

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t k = 0; k < length; ++k) bytes[k] = static_cast<char>(k % 251);
    return bytes;
}

// The boundary named by a multipart response header, checked to be unquoted
// and the last parameter of its line.
std::string boundaryOf(const std::string& header) {
    const std::string media = "Content-Type: multipart/x-mixed-replace;boundary=";
    const std::size_t at = header.find(media);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + media.size();
    return header.substr(begin, header.find(crlf, begin) - begin);
}

std::string partOnWire(const std::string& boundary, const std::string& type, const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(bytes.size()) +
           "\r\n\r\n" + bytes + crlf;
}

TEST(CameraServer, StreamsNumberedJpegPicturesToSeveralClientsAsDumped) {
    const int frames = 3;
    tooltest::TempDir dumped;
    ChildProcess dump({CAMERA_SERVER, "--dump", dumped.path, "--frames", std::to_string(frames)});
    dump.firstLine();  // returns when the dump has ended and closed its output

    Server server({"--fps", "50"});
    LoopbackClient first(server.port), second(server.port);
    first.send(get("/camera"));
    second.send(get("/video.mjpg?resolution=1"));
    for (LoopbackClient* client : {&first, &second}) {
        const std::string header = client->readThrough("\r\n\r\n");
        EXPECT_EQ(header.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        const std::string boundary = boundaryOf(header);
        ASSERT_FALSE(boundary.empty()) << header;
        EXPECT_EQ(boundary.find_first_of("\"; \t"), std::string::npos) << boundary;

        for (int k = 0; k < frames; ++k) {
            SCOPED_TRACE("part " + std::to_string(k));
            const std::string partHeader = client->readThrough("\r\n\r\n");
            const std::string expectedStart = "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
            ASSERT_EQ(partHeader.substr(0, expectedStart.size()), expectedStart);
            const std::string length = partHeader.substr(expectedStart.size(), partHeader.size() - expectedStart.size() - 4);
            ASSERT_EQ(length.find_first_not_of("0123456789"), std::string::npos) << length;
            const std::string jpeg = client->readExactly(std::stoul(length));
            ASSERT_EQ(client->readExactly(2), crlf);

            EXPECT_EQ(jpeg, tooltest::readFile(dumped / ("frame" + std::to_string(k) + ".jpg")));
            const auto decoded = tooltest::decodeWithDjpeg(jpeg);
            EXPECT_TRUE(decoded.ok) << decoded.diagnostics;
            EXPECT_EQ(decoded.width, CameraFrame::width);
            EXPECT_EQ(decoded.height, CameraFrame::height);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dumped / ("frame" + std::to_string(frames) + ".jpg")));
}

// Takes every "X-Sent-Monotonic-Us: N" line out of `wire`, each of which
// must be the last line of a header block; returns the times in order.
std::vector<unsigned long long> takeStamps(std::string& wire) {
    std::vector<unsigned long long> stamps;
    const std::string field = "\r\nX-Sent-Monotonic-Us: ";
    for (std::size_t at = wire.find(field); at != std::string::npos; at = wire.find(field, at)) {
        const std::size_t digits = at + field.size();
        const std::size_t end = wire.find_first_not_of("0123456789", digits);
        if (end == digits || end == std::string::npos || wire.compare(end, 4, "\r\n\r\n") != 0) {
            ADD_FAILURE() << "a stamp that does not end a header: " << wire.substr(at, 80);
            return {};
        }
        stamps.push_back(std::stoull(wire.substr(digits, end - digits)));
        wire.erase(at, end - at);
    }
    return stamps;
}

unsigned long long microsecondsNow(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<unsigned long long>(t.tv_sec) * 1000000ull + static_cast<unsigned long long>(t.tv_nsec) / 1000;
}

// --stamp: every part header of a multipart body, and a snapshot's header,
// carries the time it was sent, on the clock that every process shares, so a
// reader can tell how long a picture took. The bodies are otherwise those
// sent without it.
TEST(CameraServer, StampedPartsCarryTheirSendTime) {
    const std::string b = "nilo-camera-frame";
    const std::string close = "--" + b + "--\r\n";
    struct Case {
        std::vector<std::string> options;
        std::string path;
        std::string body;    // without the stamps
        std::size_t stamps;  // one per part, or one for the snapshot
    };
    std::string parts;
    for (int i = 0; i < 1500; ++i) parts += partOnWire(b, "application/octet-stream", pattern(1000));
    const std::string empty = partOnWire(b, "image/jpeg", "");
    const Case cases[] = {
        // Pictures 20 ms apart, with the empty parts between them.
        {{"--fps", "50", "--frames", "3", "--empty-parts"}, "/camera",
         partOnWire(b, "image/jpeg", CameraFrame::jpeg(0)) + empty + partOnWire(b, "image/jpeg", CameraFrame::jpeg(1)) +
             empty + partOnWire(b, "image/jpeg", CameraFrame::jpeg(2)) + close,
         5},
        // More than one batch, and the last part on its own.
        {{"--parts", "1500", "--part-size", "1000"}, "/parts", parts + close, 1500},
        {{}, "/snapshot.jpg", CameraFrame::jpeg(0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> options = c.options;
        options.push_back("--stamp");
        Server server(options);
        LoopbackClient client(server.port);
        const unsigned long long asked = microsecondsNow(CLOCK_MONOTONIC);
        client.send(get(c.path));
        bool closed = false;
        std::string wire = client.readToEnd(closed);
        const unsigned long long received = microsecondsNow(CLOCK_MONOTONIC);
        EXPECT_TRUE(closed);
        const std::vector<unsigned long long> stamps = takeStamps(wire);
        const std::size_t bodyStart = wire.find("\r\n\r\n") + 4;
        EXPECT_TRUE(wire.compare(bodyStart, std::string::npos, c.body) == 0) << "the body differs";
        ASSERT_EQ(stamps.size(), c.stamps);
        unsigned long long previous = asked;
        for (const unsigned long long sent : stamps) {
            EXPECT_GE(sent, previous);
            EXPECT_LE(sent, received);
            previous = sent;
        }
        if (c.path == "/camera") {
            EXPECT_GE(stamps.back() - stamps.front(), 30000u) << "pictures 20 ms apart";
        }
    }
}

// --send-log: a line per part that went out (and per snapshot), with the
// connection in accept order, the part's number on it and its send time on
// both clocks: the times its stamp carries, so a client that shows no
// headers can be measured by the file alone.
TEST(CameraServer, SendLogHasALinePerPartSentWithItsStampTime) {
    tooltest::TempDir dir;
    const std::string log = dir / "sent.log";
    Server server({"--send-log", log, "--stamp", "--fps", "50", "--frames", "3", "--empty-parts", "--parts", "3",
                   "--part-size", "10"});
    const unsigned long long monotonicBefore = microsecondsNow(CLOCK_MONOTONIC);
    const unsigned long long wallBefore = microsecondsNow(CLOCK_REALTIME);
    // Connections 1 and 2 stream at once, so their lines mix in the file;
    // then a snapshot and /parts (one batch and the last part).
    std::map<unsigned long long, std::string> wires;
    {
        LoopbackClient first(server.port), second(server.port);
        first.send(get("/camera"));
        second.send(get("/camera"));
        bool closed = false;
        wires[1] = first.readToEnd(closed);
        wires[2] = second.readToEnd(closed);
    }
    for (const char* path : {"/snapshot.jpg", "/parts"}) {
        LoopbackClient client(server.port);
        client.send(get(path));
        bool closed = false;
        wires[wires.size() + 1] = client.readToEnd(closed);
    }
    const unsigned long long monotonicAfter = microsecondsNow(CLOCK_MONOTONIC);
    const unsigned long long wallAfter = microsecondsNow(CLOCK_REALTIME);

    // Every part's line is written before its connection ends.
    std::map<unsigned long long, std::vector<unsigned long long>> sequences, times;
    std::istringstream lines(tooltest::readFile(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        unsigned long long connection = 0, sequence = 0, monotonic = 0, wall = 0;
        fields >> connection >> sequence >> monotonic >> wall;
        ASSERT_EQ(line, std::to_string(connection) + " " + std::to_string(sequence) + " " + std::to_string(monotonic) +
                            " " + std::to_string(wall))
            << "not a line of four numbers";
        EXPECT_GE(monotonic, monotonicBefore);
        EXPECT_LE(monotonic, monotonicAfter);
        EXPECT_GE(wall, wallBefore);
        EXPECT_LE(wall, wallAfter);
        sequences[connection].push_back(sequence);
        times[connection].push_back(monotonic);
    }
    const std::map<unsigned long long, std::size_t> parts = {{1, 5}, {2, 5}, {3, 1}, {4, 5}};
    EXPECT_EQ(sequences.size(), parts.size());
    for (const auto& [connection, count] : parts) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        std::vector<unsigned long long> expected(count);
        std::iota(expected.begin(), expected.end(), 1ull);
        EXPECT_EQ(sequences[connection], expected);
        EXPECT_EQ(times[connection], takeStamps(wires[connection]));
    }
}

TEST(CameraServer, FiniteResponsesCarryExactlyTheirBodyAndClose) {
    struct Case {
        std::vector<std::string> options;
        std::string path;
        std::string header;  // expected framing line of the response header
        std::function<std::string(const std::string& boundary)> body;
    };
    const std::string multipart = "Content-Type: multipart/x-mixed-replace;boundary=";
    const Case cases[] = {
        {{"--frames", "2", "--fps", "0"}, "/", multipart,
         [](const std::string& b) {
             return partOnWire(b, "image/jpeg", CameraFrame::jpeg(0)) + partOnWire(b, "image/jpeg", CameraFrame::jpeg(1)) +
                    "--" + b + "--\r\n";
         }},
        // The benchmarks' stream of large pictures, repeated.
        {{"--frames", "3", "--fps", "0", "--large", "--repeat", "2"}, "/", multipart,
         [](const std::string& b) {
             std::string body;
             for (int k : {0, 1, 0}) body += partOnWire(b, "image/jpeg", CameraFrame::jpeg(k, CameraFrame::Size::Large));
             return body + "--" + b + "--\r\n";
         }},
        // 1500 parts of 1000 bytes are sent in more than one batch.
        {{"--parts", "1500", "--part-size", "1000"}, "/parts", multipart,
         [](const std::string& b) {
             std::string body;
             for (int i = 0; i < 1500; ++i) body += partOnWire(b, "application/octet-stream", pattern(1000));
             return body + "--" + b + "--\r\n";
         }},
        {{"--parts", "0"}, "/parts", multipart, [](const std::string& b) { return "--" + b + "--\r\n"; }},
        // Three sends of about 1 MiB: the pattern must run on across them.
        {{"--blob-size", "3000000"}, "/blob", "Content-Length: 3000000\r\n",
         [](const std::string&) { return pattern(3000000); }},
        {{"--blob-size", "0"}, "/blob", "Content-Length: 0\r\n", [](const std::string&) { return std::string(); }},
    };
    for (const auto& c : cases) {
        std::string name = c.path;
        for (const std::string& option : c.options) name += " " + option;
        SCOPED_TRACE(name);
        Server server(c.options);
        LoopbackClient client(server.port);
        client.send(get(c.path));
        const std::string header = client.readThrough("\r\n\r\n");
        EXPECT_EQ(header.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_NE(header.find(c.header), std::string::npos) << header;
        EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos) << header;
        bool closed = false;
        const std::string body = client.readToEnd(closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(body == c.body(boundaryOf(header))) << "body of " << body.size() << " bytes differs";
    }
}

// /snapshot.jpg: each request gets the camera's next picture as a plain
// response that ends with the connection; the switches that concern a single
// picture apply, the multipart ones do not.
TEST(CameraServer, SnapshotsAreTheCamerasNextPictures) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string extraHeader;             // a request header line, "\r\n" included
        std::vector<std::uint64_t> numbers;  // the pictures of the snapshots in a row
        CameraFrame::Size size = CameraFrame::Size::Small;
        bool chunked = false;
    };
    const Case cases[] = {
        {"plain", {}, "", {0, 1, 2}},
        {"large, repeated", {"--large", "--repeat", "2"}, "", {0, 1, 0}, CameraFrame::Size::Large},
        {"chunked", {"--chunked"}, "", {0, 1}, CameraFrame::Size::Small, true},
        {"protected, with the credentials", {"--user", "u", "--password", "p", "--auth", "basic"},
         "Authorization: Basic dTpw\r\n", {0, 1}},
        {"multipart switches", {"--no-part-length", "--empty-parts", "--no-first-delimiter", "--frames", "1"}, "",
         {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.options);
        for (const std::uint64_t number : c.numbers) {
            SCOPED_TRACE("picture " + std::to_string(number));
            LoopbackClient client(server.port);
            client.send("GET /snapshot.jpg?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extraHeader + "\r\n");
            const testsupport::RawResponse response{client.readThrough("\r\n\r\n"), ""};
            EXPECT_EQ(response.status(), 200) << response.header;
            EXPECT_EQ(response.fields("Content-Type"), std::vector<std::string>{"image/jpeg"});
            EXPECT_EQ(response.fields("Connection"), std::vector<std::string>{"close"});
            bool closed = false;
            const std::string wire = client.readToEnd(closed);
            EXPECT_TRUE(closed);
            std::string body = wire;
            if (c.chunked) {
                EXPECT_EQ(response.fields("Transfer-Encoding"), std::vector<std::string>{"chunked"});
                EXPECT_TRUE(response.fields("Content-Length").empty()) << response.header;
                const tooltest::Dechunked decoded = tooltest::dechunk(wire);
                EXPECT_TRUE(decoded.ok) << "not a well-formed chunked body";
                body = decoded.body;
            } else {
                EXPECT_EQ(response.fields("Content-Length"), std::vector<std::string>{std::to_string(wire.size())});
            }
            EXPECT_TRUE(body == CameraFrame::jpeg(number, c.size)) << "body of " << body.size() << " bytes differs";
        }
    }
}

TEST(CameraServer, RefusesOtherMethods) {
    Server server({});
    LoopbackClient client(server.port);
    client.send("POST /camera HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(client.readToEnd(closed).substr(0, 13), "HTTP/1.1 405 ");
    EXPECT_TRUE(closed);
}

}  // namespace
