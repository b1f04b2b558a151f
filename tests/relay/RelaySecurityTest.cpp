// What the relay lets a viewer do: log in (Digest, and Basic only over TLS)
// before any path, HTTPS with close_notify at the end of a stream, and
// nothing more: malformed, huge, slow or silent requests are answered or
// closed within their limits, and the viewer limits hold, while a real
// viewer goes on getting its pictures.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CameraDump.h"
#include "HttpClient.h"
#include "MultipartViewers.h"
#include "RelayFixture.h"
#include "RunProcess.h"
#include "StreamParts.h"
#include "TempDir.h"
#include "TestPKI.h"
#include "ViewerAuth.h"

namespace {

using relaytest::FakeCameras;
using relaytest::Get;
using relaytest::HttpConnection;
using relaytest::RelayFixture;
using relaytest::TestOptions;
using testsupport::MultipartViewers;
using namespace std::chrono_literals;

const char* const kUser = "viewer";
const char* const kPassword = "correct horse";

std::string Hex(const EVP_MD* algorithm, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, algorithm, nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        static const char digits[] = "0123456789abcdef";
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

std::string Between(const std::string& text, const std::string& start, const std::string& end) {
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + start.size();
    return text.substr(from, text.find(end, from) - from);
}

// An Authorization: Digest line as a client computes it (RFC 7616, qop=auth).
struct DigestAnswer {
    std::string algorithm = "SHA-256";
    std::string user = kUser;
    std::string password = kPassword;
    std::string uri = "/status.json";  // what it claims to ask for
    std::string nc = "00000001";
    std::string nonce;                 // empty: the challenge's

    std::string Line(const std::string& challengeNonce) const {
        const EVP_MD* md = algorithm == "MD5" ? EVP_md5() : EVP_sha256();
        const std::string n = nonce.empty() ? challengeNonce : nonce;
        const std::string ha1 = Hex(md, user + ":nilo-relay:" + password);
        const std::string ha2 = Hex(md, "GET:" + uri);
        const std::string response = Hex(md, ha1 + ":" + n + ":" + nc + ":0a4f113b:auth:" + ha2);
        return "Authorization: Digest username=\"" + user + "\", realm=\"nilo-relay\", nonce=\"" + n + "\", uri=\"" +
               uri + "\", algorithm=" + algorithm + ", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\", response=\"" +
               response + "\"\r\n";
    }
};

RelayOptions ProtectedOptions() {
    RelayOptions options = TestOptions({"front"});
    options.viewerUser = kUser;
    options.viewerPassword = kPassword;
    return options;
}

TEST(RelaySecurityTest, EveryPathNeedsTheLoginAndOnlyTheRightOneOpens) {
    FakeCameras cameras;
    cameras.Play("front", testsupport::DumpCameraFrames(CAMERA_SERVER, 5), 25);
    RelayFixture relay(ProtectedOptions(), cameras);

    for (const char* path : {"/", "/status.json", "/cameras/front/latest.jpg", "/cameras/front/stream.mjpg", "/x"}) {
        SCOPED_TRACE(path);
        const auto refused = Get(relay.port, path);
        EXPECT_EQ(refused.status, 401);
        EXPECT_NE(refused.header.find("\r\nWWW-Authenticate: Digest realm=\"nilo-relay\", qop=\"auth\", "
                                      "algorithm=SHA-256, nonce=\""),
                  std::string::npos)
            << refused.header;
        EXPECT_NE(refused.header.find(", algorithm=MD5, nonce=\""), std::string::npos) << refused.header;
        EXPECT_EQ(refused.header.find("Basic"), std::string::npos) << "Basic is offered over plain HTTP";
    }

    struct Case {
        const char* name;
        DigestAnswer answer;
        int status;
    };
    DigestAnswer md5;
    md5.algorithm = "MD5";
    DigestAnswer wrongPassword;
    wrongPassword.password = "correct horse battery";
    DigestAnswer wrongUser;
    wrongUser.user = "viewer2";
    DigestAnswer otherUri;
    otherUri.uri = "/cameras/front/latest.jpg";
    DigestAnswer forgedNonce;
    forgedNonce.nonce = std::string(64, 'a');
    const Case cases[] = {
        {"SHA-256", DigestAnswer(), 200},      {"MD5", md5, 200},
        {"wrong password", wrongPassword, 401}, {"wrong user", wrongUser, 401},
        {"another path's answer", otherUri, 401}, {"a nonce the relay did not make", forgedNonce, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(relay.port);
        connection.Send("GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto challenge = connection.Read();
        ASSERT_EQ(challenge.status, 401);
        const std::string nonce = Between(challenge.header, "nonce=\"", "\"");
        // On the same connection, as browsers answer.
        connection.Send("GET /status.json HTTP/1.1\r\nHost: x\r\n" + c.answer.Line(nonce) + "\r\n");
        const auto answered = connection.Read();
        EXPECT_EQ(answered.status, c.status);
        // The same answer again (its nonce count unchanged) is a replay.
        if (c.status == 200) {
            connection.Send("GET /status.json HTTP/1.1\r\nHost: x\r\n" + c.answer.Line(nonce) + "\r\n");
            EXPECT_EQ(connection.Read().status, 401);
        }
    }
    // Basic, even with the right password, is refused without TLS.
    EXPECT_EQ(Get(relay.port, "/status.json", "Authorization: Basic dmlld2VyOmNvcnJlY3QgaG9yc2U=\r\n").status, 401);

    // curl, a real client, through the challenge, to the stream.
    testsupport::TempDir dir;
    const auto curl = testsupport::RunProcess({NILO_CURL, "-sS", "--digest", "-u", std::string(kUser) + ":" + kPassword,
                                               "--max-time", "1", "-o", dir / "stream",
                                               relay.Url("/cameras/front/stream.mjpg")},
                                              dir.path);
    EXPECT_EQ(curl.exitCode, 28) << curl.err;
    std::string framing;
    EXPECT_GE(relaytest::CutParts(testsupport::readFile(dir / "stream"), Picture::kBoundary, framing).size(), 10u);
}

TEST(RelaySecurityTest, HttpsServesTheStreamAndEndsItWithCloseNotify) {
    const testsupport::TestPKI& pki = testsupport::TestPKI::Get();
    const std::vector<std::string> frames = testsupport::DumpCameraFrames(CAMERA_SERVER, 25);
    FakeCameras cameras;
    cameras.Play("front", frames, 25);
    RelayOptions options = ProtectedOptions();
    options.tlsCertificate = pki.Certificate("good");
    options.tlsKey = pki.Key("good");
    auto relay = std::make_unique<RelayFixture>(options, cameras);
    const std::string base = "https://127.0.0.1:" + std::to_string(relay->port);
    testsupport::TempDir dir;
    auto curl = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {NILO_CURL, "-sS", "--cacert", pki.CA()});
        return testsupport::RunProcess(arguments, dir.path);
    };
    const std::string login = std::string(kUser) + ":" + kPassword;
    for (const char* scheme : {"--basic", "--digest"}) {
        SCOPED_TRACE(scheme);
        const auto right = curl({scheme, "-u", login, "-o", dir / "status", "-w", "%{http_code}", base + "/status.json"});
        EXPECT_EQ(right.out, "200") << right.err;
        const auto wrong = curl({scheme, "-u", std::string(kUser) + ":nope", "-o", "/dev/null", "-w", "%{http_code}",
                                 base + "/status.json"});
        EXPECT_EQ(wrong.out, "401") << wrong.err;
    }
    // Plain HTTP to the HTTPS port gets nothing.
    EXPECT_EQ(Get(relay->port, "/status.json").status, 0);

    // A stream that the relay ends as it stops: the pictures as they were,
    // and a TLS close that curl takes for a proper end.
    auto stream = std::thread([&] {
        const auto result = curl({"--basic", "-u", login, "-N", "--max-time", "20", "-o", dir / "stream",
                                  base + "/cameras/front/stream.mjpg"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
    });
    std::this_thread::sleep_for(1500ms);
    relay->Stop();
    stream.join();
    std::string framing;
    const std::string body = testsupport::readFile(dir / "stream");
    const auto parts = relaytest::CutParts(body, Picture::kBoundary, framing);
    EXPECT_EQ(framing, "");
    std::vector<std::string> pictures;
    for (const auto& part : parts) pictures.push_back(part.bytes);
    EXPECT_GE(pictures.size(), 10u);
    relaytest::ExpectConsecutiveFrames(pictures, frames);
    const std::string end = "\r\n--nilo-relay-picture--\r\n";
    EXPECT_EQ(body.substr(body.size() - end.size()), end);
}

// Basic credentials decoded whatever their padding; anything that is not
// the user and password in padded base64 is refused.
TEST(RelaySecurityTest, BasicCredentialsAreDecodedExactly) {
    struct Case {
        const char* password;
        const char* authorization;
        ViewerAuth::Verdict verdict;
    };
    const Case cases[] = {
        {"pw", "Basic dmlld2VyOnB3", ViewerAuth::Verdict::Granted},    // "viewer:pw", no padding
        {"pwd", "Basic dmlld2VyOnB3ZA==", ViewerAuth::Verdict::Granted},  // two '='
        {"pwd1", "Basic dmlld2VyOnB3ZDE=", ViewerAuth::Verdict::Granted}, // one '='
        {"pwd", "Basic dmlld2VyOnB3ZA", ViewerAuth::Verdict::Denied},     // padding left out
        {"pwd", "Basic dmlld2VyOnB3ZA=A", ViewerAuth::Verdict::Denied},   // '=' inside
        {"pwd", "Basic dmlld2VyOnB3Z*==", ViewerAuth::Verdict::Denied},   // not a base64 digit
        {"pw", "Basic dmlld2VyOnB4", ViewerAuth::Verdict::Denied},        // "viewer:px"
        {"pw", "Basic ", ViewerAuth::Verdict::Denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization);
        ViewerAuth auth("viewer", c.password, true);
        EXPECT_EQ(auth.Check("GET", "/", c.authorization), c.verdict);
    }
}

struct Hostile {
    const char* name;
    std::string request;
    int status;  // the answer before the close; 0: closed without one
};

void PrintTo(const Hostile& h, std::ostream* out) { *out << h.name; }

class RelayHostileTest : public testing::TestWithParam<Hostile> {};

TEST_P(RelayHostileTest, IsAnsweredAndClosedWhileAViewerGoesOn) {
    FakeCameras cameras;
    cameras.Play("front", testsupport::DumpCameraFrames(CAMERA_SERVER, 5), 25);
    RelayFixture relay(TestOptions({"front"}), cameras);
    MultipartViewers viewer(relay.port, "/cameras/front/stream.mjpg");
    viewer.Add();
    viewer.Run(1s, {}, [&] { return viewer[0].parts > 0; });

    HttpConnection connection(relay.port);
    connection.Send(GetParam().request);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = connection.Read(3000);
    EXPECT_EQ(answer.status, GetParam().status) << answer.header;
    EXPECT_TRUE(connection.WaitForClose(3000));
    // Within the request time (500 ms here) and the close's (500 ms).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    const std::size_t before = viewer[0].parts;
    viewer.Run(400ms);
    EXPECT_GE(viewer[0].parts, before + 5);
    EXPECT_FALSE(viewer[0].closed);
}

const Hostile kHostile[] = {
    {"HugeHeader", "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n", 431},
    {"ManyFields", "GET / HTTP/1.1\r\n" + [] {
         std::string fields;
         for (int k = 0; k < 2000; ++k) fields += "X-" + std::to_string(k) + ": 1\r\n";
         return fields;
     }() + "\r\n", 431},
    {"Garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15), 400},
    {"NoVersion", "GET /\r\n\r\n", 400},
    {"ControlCharacters", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
    {"ABody", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
    {"BadChunked", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
    {"Silent", "", 0},
    {"HalfARequest", "GET /status.json HTTP/1.1\r\nHost: x\r\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Requests, RelayHostileTest, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

TEST(RelaySecurityTest, SlowRequestsAndTooManyConnectionsAreBounded) {
    FakeCameras cameras;
    cameras.Play("front", testsupport::DumpCameraFrames(CAMERA_SERVER, 5), 25);
    RelayOptions options = TestOptions({"front"});
    options.maxViewers = 2;
    options.maxOtherConnections = 4;
    RelayFixture relay(options, cameras);
    MultipartViewers viewers(relay.port, "/cameras/front/stream.mjpg");
    viewers.Add();
    viewers.Add();
    viewers.Run(1s, {}, [&] { return viewers[0].parts > 0 && viewers[1].parts > 0; });
    // A third viewer is refused.
    const auto third = Get(relay.port, "/cameras/front/stream.mjpg");
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(third.body, "too many viewers\n");

    // Slowloris: a byte of header every 100 ms, closed at the request time
    // (500 ms here) however long it keeps sending.
    std::vector<std::unique_ptr<HttpConnection>> slow;
    for (int k = 0; k < 4; ++k) slow.push_back(std::make_unique<HttpConnection>(relay.port));
    // Every place taken: one more is closed at once.
    HttpConnection extra(relay.port);
    EXPECT_TRUE(extra.WaitForClose(1000));
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "GET /status.json HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    bool sent = true;
    for (std::size_t i = 0; i < 20 && sent; ++i) {
        for (auto& connection : slow) sent = connection->Send(std::string(1, request[i % request.size()])) && sent;
        viewers.Run(100ms);
    }
    EXPECT_FALSE(sent) << "the relay took a slow request for 2 s";
    for (auto& connection : slow) EXPECT_TRUE(connection->WaitForClose(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_FALSE(viewers[k].closed) << "viewer " << k;
    // Their places are free again.
    EXPECT_EQ(Get(relay.port, "/status.json").status, 200);
}

}  // namespace
