// The request a source sends, and what its log holds.

#include <gtest/gtest.h>

#include <string>

#include "HttpCase.h"
#include "NetTestHelpers.h"

namespace {

const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string Request(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: */*\r\nConnection: Keep-Alive\r\nUser-Agent: Nilo/1.7 (Brantol, Nilo-lib)\r\n\r\n";
}

// The request a server on 127.0.0.1 must receive; Host carries its port.
std::string Request(const std::string& target, const ScriptedServer& server) {
    return Request(target, "127.0.0.1:" + std::to_string(server.Port()));
}

TEST(HttpRequestTest, RequestTextByteForByte) {
    const struct {
        const char* path;
        const char* target;
    } cases[] = {
        {"", "/"},
        {"/video.cgi?res=2", "/video.cgi?res=2"},
        {"/a?b=1#c", "/a?b=1#c"},
        {"#frag", "/#frag"},
        {"?q", "/?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScriptedServer server;
        server.Add(ScriptedServer::Script().AwaitRequest().Send(kResponse).Close());
        void* h = ConnectURL(Url(server, c.path).c_str(), 1, "viewer", "secret");
        ReadAll(h);
        DisconnectNILO(h);
        // User and password are never sent unasked.
        EXPECT_EQ(server.Received(0), Request(c.target, server));
    }
}

// An IPv6 address is written in brackets in the URL and in Host, and
// reached without them.
TEST(HttpRequestTest, IPv6LiteralHost) {
    ScriptedServer server(ScriptedServer::Family::IPv6);
    if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
    server.Add(ScriptedServer::Script().AwaitRequest().Send(kResponse).Close());
    void* h = ConnectURL(("http://[::1]:" + std::to_string(server.Port()) + "/cam").c_str(), 1, "", "");
    const NiloRead read = ReadAll(h);
    DisconnectNILO(h);
    EXPECT_EQ(read.bytes, "ok");
    EXPECT_EQ(read.last(), NILO_END);
    EXPECT_EQ(server.Received(0), Request("/cam", "[::1]:" + std::to_string(server.Port())));
}

TEST(HttpRequestTest, SentOnceAndLoggedWithTheHeader) {
    ScriptedServer server;
    // The header comes in pieces, with pauses between them, so that it takes
    // several reads to collect.
    server.Add(ScriptedServer::Script().AwaitRequest().Send(kResponse, 10, 50).Close());
    void* h = ConnectURL(Url(server, "/x").c_str(), 1, "", "");
    const NiloRead read = ReadAll(h);
    EXPECT_EQ(read.last(), NILO_END);
    EXPECT_GT(read.results.size(), 2u);
    EXPECT_EQ(server.Received(0), Request("/x", server));
    EXPECT_EQ(std::string(GetLog(h)), "\n" + Request("/x", server) + "\n\nHTTP/1.1 200 OK\r\nContent-Length: 2\n");
    EXPECT_EQ(std::string(GetLog(h)), "");
    DisconnectNILO(h);
}

// Every part header is logged with what came before it since the last
// part, unless that is too long to keep (a long preamble); the same whether
// the stream comes whole or one byte per send.
TEST(HttpRequestTest, MultipartLogHoldsEveryPartHeader) {
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b";
    const std::string part = "--b\r\nContent-Length: 1\r\n\r\nx\r\n";
    const struct {
        const char* name;
        std::string body;
        std::string logged;  // the log after the response header
    } cases[] = {
        {"parts", part + part + "--b--\r\n", "\n--b\r\nContent-Length: 1\n\n\r\n--b\r\nContent-Length: 1\n"},
        {"short preamble", "hello\r\n" + part + "--b--", "\nhello\r\n--b\r\nContent-Length: 1\n"},
        {"long preamble", std::string(9000, 'p') + "\r\n" + part + "--b--", "\n\r\n--b\r\nContent-Length: 1\n"},
        {"first part without a delimiter", "Content-Length: 1\r\n\r\nx\r\n" + part + "--b--",
         "\nContent-Length: 1\n\n\r\n--b\r\nContent-Length: 1\n"},
        {"empty part", "--b\r\nContent-Length: 0\r\n\r\n\r\n" + part + "--b--",
         "\n--b\r\nContent-Length: 0\n\n\r\n--b\r\nContent-Length: 1\n"},
    };
    for (const auto& c : cases) {
        for (size_t pieceSize : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (pieceSize == 0 ? ", whole" : ", byte by byte"));
            ScriptedServer server;
            server.Add(ScriptedServer::Script(pieceSize).AwaitRequest().Send(header + "\r\n\r\n" + c.body).Close());
            void* h = ConnectURL(Url(server).c_str(), 1, "", "");
            EXPECT_EQ(ReadAll(h).last(), NILO_END);
            EXPECT_EQ(std::string(GetLog(h)), "\n" + Request("/", server) + "\n\n" + header + "\n" + c.logged);
            DisconnectNILO(h);
        }
    }
}

// A stream that runs on logs every part header; a caller that never asks
// for the log must not pay for that with memory.
TEST(HttpRequestTest, LogOfALongStreamIsBounded) {
    ScriptedServer server;
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b";
    const std::string part = "--b\r\nX-Padding: " + std::string(100, 'p') + "\r\nContent-Length: 1\r\n\r\nx\r\n";
    server.Add(ScriptedServer::Script().AwaitRequest().Send(header + "\r\n\r\n").SendRepeated(part, 2000).Send(
        "--b--\r\n").Close());
    void* h = ConnectURL(Url(server).c_str(), 1, "", "");
    EXPECT_EQ(ReadAll(h).last(), NILO_END);
    const std::string log = GetLog(h);
    EXPECT_LE(log.size(), 64u * 1024);
    EXPECT_GT(log.size(), 60u * 1024);
    EXPECT_EQ(log.rfind("\n" + Request("/", server) + "\n\n" + header + "\n\n--b\r\nX-Padding: ", 0), 0u);
    DisconnectNILO(h);
}

TEST(HttpRequestTest, HeaderAtTheLimit) {
    // Exactly 8192 bytes without the blank line are still collected; the
    // 8193rd fails the read.
    for (size_t size : {size_t{8192}, size_t{8193}}) {
        SCOPED_TRACE(size);
        const std::string start = "HTTP/1.1 200 OK\r\nX: ";
        ScriptedServer server;
        server.Add(ScriptedServer::Script().AwaitRequest().Send(start + std::string(size - start.size(), 'x')).FallSilent());
        void* h = ConnectURL(Url(server).c_str(), 1, "", "");
        char byte;
        unsigned room = 1;
        NILOState last = GetData(h, &byte, room);  // sends the request
        ASSERT_TRUE(server.WaitSteps(0, 2));
        // Each poll brings at most 4096 bytes; after three more, all has arrived.
        for (int call = 0; call < 4 && last != NILO_ERROR; ++call) {
            room = 1;
            last = GetData(h, &byte, room);
        }
        EXPECT_EQ(last, size == 8192 ? NILO_DATA : NILO_ERROR);
        DisconnectNILO(h);
    }
}

// Interim responses and the empty lines before a status line may fill the
// header limit together, once: a server that sends them without end cannot
// hold the reader.
TEST(HttpRequestTest, InterimResponsesAtTheLimit) {
    for (size_t size : {size_t{8192}, size_t{8193}}) {
        SCOPED_TRACE(size);
        // 100 Continue responses and empty lines of exactly `size` bytes.
        std::string interim;
        while (interim.size() + 25 <= size) interim += "HTTP/1.1 100 Continue\r\n\r\n";
        interim += std::string(size - interim.size(), '\n');
        ScriptedServer server;
        server.Add(ScriptedServer::Script().AwaitRequest().Send(interim + kResponse).Close());
        void* h = ConnectURL(Url(server).c_str(), 1, "", "");
        const NiloRead read = ReadAll(h);
        DisconnectNILO(h);
        EXPECT_EQ(read.last(), size == 8192 ? NILO_END : NILO_ERROR);
        EXPECT_EQ(read.bytes, size == 8192 ? "ok" : "");
    }
}

TEST(HttpRequestTest, UnreachableHostIsRefusedAtConnect) {
    const int freePort = ScriptedServer::UnusedPort();
    const struct {
        std::string url;
        const char* line;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(freePort) + "/", "Could not connect\n"},
        {"http://a..b/", "getaddrinfo: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string message;
        const Output output = Capture([&] {
            try {
                ConnectURL(c.url.c_str(), 1, "", "");
            } catch (const std::exception& e) {
                message = e.what();
            }
        });
        EXPECT_EQ(message, "can't create data source descriptor");
        EXPECT_EQ(output.err.rfind(c.line, 0), 0u) << output.err;
        EXPECT_EQ(output.err.find('\n'), output.err.size() - 1) << "exactly one line: " << output.err;
    }
}

}  // namespace
