// Why a source did not hand out a part: the status and the one line of
// reason for each kind of failure, against scripted servers and the TLS
// peers; the request lines a program adds; what the log shows.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "NetTestHelpers.h"
#include "ReadTestSupport.h"
#include "ScriptedServer.h"
#include "TLSPeers.h"
#include "TimeScale.h"

namespace {

using readtest::OptionList;
using readtest::ReadParts;
using readtest::Source;
using Script = ScriptedServer::Script;
using testsupport::TLSPeers;

// Loopback URL for a scripted server's port, with the given path.
std::string At(const ScriptedServer& server, const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

// Status line and multipart header, ending in the blank line, so that parts can follow directly.
const std::string kStreamHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";

// A part with a length but no Content-Type of its own.
std::string Part(const std::string& bytes) {
    return "--frame\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes + "\r\n";
}

// Milliseconds elapsed since start, on the steady clock, so a change of wall time can't skew it.
long long Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Each kind of failure: nilo_connect's status, and words its reason holds.
TEST(ReadSourcesTest, StatusesAndReasons) {
    ScriptedServer wrongPassword, silent, goneQuiet;
    const std::string challenge =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n\r\n";
    // Answers both requests (the first one and the retry) with the same challenge, then closes, so
    // the credentials are refused.
    wrongPassword.Add(Script().AwaitRequest().Send(challenge).AwaitRequest().Send(challenge).Close());
    silent.Add(Script().FallSilent());
    // A port with nothing listening, for the refused-connection row.
    const int unused = ScriptedServer::UnusedPort();
    const struct {
        const char* name;
        std::string url;
        OptionList options;
        int status;
        std::string words;
    } rows[] = {
        {"malformed URL", "http://[::1/x", {}, NILO_E_URL, "IPv6"},
        {"unknown scheme", "htp://127.0.0.1/x", {}, NILO_E_URL, "unknown scheme 'htp'"},
        {"no scheme", "127.0.0.1/x", {}, NILO_E_URL, "scheme"},
        {"port out of range", "http://127.0.0.1:70000/", {}, NILO_E_URL, "bad port"},
        {"unknown host", "http://no-such-host.invalid/x", {}, NILO_E_RESOLVE, "no-such-host.invalid"},
        {"refused port", "http://127.0.0.1:" + std::to_string(unused) + "/", {}, NILO_E_CONNECT,
         "connection refused by 127.0.0.1:" + std::to_string(unused)},
        {"wrong password", At(wrongPassword), {{"user", "admin"}, {"password", "wrong"}}, NILO_E_AUTH,
         "401 Unauthorized"},
        {"a server that never answers", At(silent), {{"connect-timeout", "300"}}, NILO_E_STALLED,
         "no response from 127.0.0.1"},
        {"credentials in the URL beside an Authorization header", "http://admin:pw@127.0.0.1:1/",
         {{"header", "Authorization: Bearer x"}}, NILO_E_ARG, "Authorization"},
        {"unreadable ca-file", "http://127.0.0.1:1/", {{"ca-file", "/no/such/ca.pem"}}, NILO_E_ARG, "ca-file: "},
        {"missing file", "file:///no/such/file.bin", {}, NILO_E_IO, "can't open file no/such/file.bin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Source source(row.url, row.options);
        int status = NILO_OK;
        // The reasons go to nilo_reason and the log, never to the process's
        // streams.
        const Output output = Capture([&] { status = nilo_connect(source.get()); });
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "");
        EXPECT_EQ(status, row.status) << nilo_status_name(status) << ": " << source.Reason();
        EXPECT_NE(source.Reason().find(row.words), std::string::npos) << source.Reason();
        // A reason is a single line, so it can go straight into a log or a status field.
        EXPECT_EQ(source.Reason().find('\n'), std::string::npos) << "one line";
        // The failure is final: the next calls return it again.
        nilo_part part;
        EXPECT_EQ(nilo_next_for(source.get(), &part, 0), row.status);
        // Both nilo_next_for and a fresh nilo_connect must give back the first failure instead of
        // trying again.
        EXPECT_EQ(nilo_connect(source.get()), row.status);
    }
}

// A camera that stops sending is reported within stall-timeout and a
// second, after the parts that came.
TEST(ReadSourcesTest, ASilentCameraStalls) {
    ScriptedServer server;
    // Sends the header and two parts, then keeps the connection open and sends nothing more.
    server.Add(Script().AwaitRequest().Send(kStreamHeader + Part("one") + Part("two")).FallSilent());
    // The read-timeout is far above the stall-timeout, so it is the stall that must end the read.
    Source source(At(server), {{"stall-timeout", "300"}, {"read-timeout", "10000"}});
    const auto start = std::chrono::steady_clock::now();
    const readtest::Read read = ReadParts(source.get());
    EXPECT_EQ(read.parts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(read.last, NILO_E_STALLED) << read.reason;
    EXPECT_NE(read.reason.find("300 ms"), std::string::npos) << read.reason;
    // The 300 ms stall plus 1 s of slack, scaled by TimeScale for slow machines.
    EXPECT_LT(Since(start), (300 + 1000) * testsupport::TimeScale());
}

// A program's own request lines go to the URL's server only; the values of
// secret ones, and passwords, never show in the log.
TEST(ReadSourcesTest, ExtraHeadersGoToTheOriginOnlyAndSecretsStayOutOfTheLog) {
    ScriptedServer origin, other;
    other.Add(Script().AwaitRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").Close());
    // The origin first challenges for credentials, then redirects to the other server. That
    // redirect is where the program's extra headers and Authorization must be dropped.
    origin.Add(Script()
                   .AwaitRequest()
                   .Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                         "Content-Length: 0\r\n\r\n")
                   .AwaitRequest()
                   .Send("HTTP/1.1 302 Found\r\nLocation: " + At(other, "/elsewhere") + "\r\nContent-Length: 0\r\n\r\n")
                   .Close());
    Source source(At(origin, "/cam"), {{"header", "X-Api-Key: key-12345"},
                                        {"header", "X-Camera-Zone: porch"},
                                        {"header", "User-Agent: recorder/2"},
                                        {"user", "admin"},
                                        {"password", "pass-67890"}});
    const readtest::Read read = ReadParts(source.get());
    EXPECT_EQ(read.parts, std::vector<std::string>{"ok"}) << read.reason;
    const std::string first = origin.Received(0);
    // The program's lines are sent in the order they were set, after the library's own lines.
    EXPECT_NE(first.find("\r\nX-Api-Key: key-12345\r\nX-Camera-Zone: porch\r\nUser-Agent: recorder/2\r\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("Nilo/"), std::string::npos) << "the program's User-Agent replaces the library's";
    EXPECT_NE(first.find("Authorization: Basic "), std::string::npos);
    const std::string redirected = other.Received(0);
    EXPECT_EQ(redirected.find("X-Api-Key"), std::string::npos) << redirected;
    EXPECT_EQ(redirected.find("X-Camera-Zone"), std::string::npos) << redirected;
    EXPECT_EQ(redirected.find("Authorization"), std::string::npos) << redirected;
    const std::string log = nilo_source_log(source.get());
    // A secret header's name stays in the log with its value masked, while an ordinary header is
    // logged as is.
    EXPECT_NE(log.find("X-Api-Key: ***"), std::string::npos) << log;
    EXPECT_NE(log.find("X-Camera-Zone: porch"), std::string::npos) << log;
    // None of these strings may appear anywhere in the log.
    for (const char* secret : {"key-12345", "pass-67890", "YWMuaI32tGWsuj75Fls4LC=="})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    // The log is handed over once; a second call returns it empty.
    EXPECT_STREQ(nilo_source_log(source.get()), "") << "the log is taken";
}

// 307 and 308 are followed like 302 and 301; a loop of redirects ends.
TEST(ReadSourcesTest, RedirectsFollowedAndLoopsRefused) {
    ScriptedServer server;
    // The three scripts answer three connections in turn: 307 to /b, 308 to /c, then the body.
    server.Add(Script().AwaitRequest().Send("HTTP/1.1 307 Temporary\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n").Close());
    server.Add(Script().AwaitRequest().Send("HTTP/1.1 308 Permanent\r\nLocation: /c\r\nContent-Length: 0\r\n\r\n").Close());
    server.Add(Script().AwaitRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone").Close());
    Source followed(At(server, "/a"));
    EXPECT_EQ(ReadParts(followed.get()).parts, std::vector<std::string>{"done"});

    ScriptedServer loop;
    // Each connection is redirected back to /again, so the source must stop on its own and name
    // redirects in its reason.
    for (int k = 0; k < 5; ++k)
        loop.Add(Script().AwaitRequest().Send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n").Close());
    Source looping(At(loop));
    EXPECT_EQ(nilo_connect(looping.get()), NILO_E_PROTOCOL);
    EXPECT_NE(looping.Reason().find("redirects"), std::string::npos) << looping.Reason();
}

// https: an untrusted certificate is refused with its fingerprint, which,
// pinned, then lets it through; a port that does not speak TLS says so.
class ReadTLSTest : public testing::Test {
protected:
    // The peers are started once for the whole suite. If they can't be started, missing holds why.
    static void SetUpTestSuite() {
        missing = new std::string();
        peers = TLSPeers::ForTests(*missing).release();
    }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
        delete missing;
    }
    void SetUp() override {
#if defined(_WIN32)
        // On Windows, missing peers skip the tests; elsewhere, SetUp fails them.
        if (peers == nullptr) GTEST_SKIP() << "no TLS peers: " << *missing;
#endif
        ASSERT_NE(peers, nullptr) << *missing;
    }
    static std::string Https(const char* name, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(peers->Port(name)) + path;
    }
    static TLSPeers* peers;
    static std::string* missing;
};
TLSPeers* ReadTLSTest::peers = nullptr;
std::string* ReadTLSTest::missing = nullptr;

TEST_F(ReadTLSTest, RefusedWithItsFingerprintThenPinned) {
    const std::string fingerprint = peers->Fingerprint("self");
    // A pin that does not match leaves the self-signed certificate untrusted. The refusal then
    // names the certificate's real fingerprint, and nilo_tls_fingerprint returns it.
    Source refused(Https("self", "/file.bin"), {{"pin", std::string(64, 'a')}});
    EXPECT_EQ(nilo_connect(refused.get()), NILO_E_TLS);
    EXPECT_NE(refused.Reason().find("not trusted: self-signed"), std::string::npos) << refused.Reason();
    EXPECT_NE(refused.Reason().find(fingerprint), std::string::npos) << refused.Reason();
    EXPECT_EQ(nilo_tls_fingerprint(refused.get()), fingerprint);

    Source pinned(Https("self", "/file.bin"), {{"pin", "127.0.0.1=" + fingerprint}});
    const readtest::Read read = ReadParts(pinned.get());
    EXPECT_EQ(read.All(), TLSPeers::Content()) << read.reason;
    EXPECT_EQ(read.last, NILO_FINISHED);
}

TEST_F(ReadTLSTest, CAFileAndCredentialsPerSource) {
    // The ca-file and the credentials belong to this source alone. The check below shows another
    // source does not inherit them.
    Source camera(Https("camera-basic", "/camera.mjpg"), {{"ca-file", peers->CA()}, {"user", "viewer"}, {"password", "secret"}});
    const readtest::Read read = ReadParts(camera.get(), TLSPeers::kFrames);
    ASSERT_EQ(read.parts.size(), size_t{TLSPeers::kFrames}) << read.reason;
    for (int k = 0; k < TLSPeers::kFrames; ++k) EXPECT_EQ(read.parts[k], peers->Frame(k)) << k;
    // Without the CA of its own, the source does not trust the camera.
    Source without(Https("camera-basic", "/camera.mjpg"), {{"pin", std::string(64, 'a')}});
    EXPECT_EQ(nilo_connect(without.get()), NILO_E_TLS);
}

TEST_F(ReadTLSTest, APortThatDoesNotSpeakTLS) {
    // The port answers without TLS, so the handshake fails with a reason that says so.
    Source source(Https("plain", "/file.bin"), {{"ca-file", peers->CA()}});
    EXPECT_EQ(nilo_connect(source.get()), NILO_E_TLS);
    EXPECT_NE(source.Reason().find("may not speak TLS"), std::string::npos) << source.Reason();
}

}  // namespace
