// https sources against real TLS peers on loopback: nginx with a certificate
// of each kind (a private PKI made for the run), the camera server over TLS,
// and a scripted TLS server for what those do not do on request. The reads
// go through the library object, so that the connect limit can be set short.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CameraFrame.h"
#include "NetTestHelpers.h"
#include "NiloRead.h"
#include "ScriptedServer.h"
#include "ServerProcess.h"
#include "TLSTestServer.h"
#include "TestPKI.h"
#include "TimeScale.h"
#include "api/BRLibrary.h"
#include "net/BRConnectLimit.h"

namespace {

using testsupport::TestPKI;
namespace fs = std::filesystem;

const char* kNginx = "/usr/sbin/nginx";

// NILO_CA_FILE and NILO_TLS_PIN for the sources a test opens (null: unset);
// both unset again afterwards.
class TrustSettings {
public:
    TrustSettings(const std::string& caFile, const std::string& pins) {
        Set("NILO_CA_FILE", caFile);
        Set("NILO_TLS_PIN", pins);
    }
    ~TrustSettings() {
        ::unsetenv("NILO_CA_FILE");
        ::unsetenv("NILO_TLS_PIN");
    }

private:
    static void Set(const char* name, const std::string& value) {
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
};

// One source through the library object, as ConnectURL and GetData would
// read it, with what it printed on standard error while it was opened.
struct Source {
    Source(const std::string& url, const std::string& user = "", const std::string& password = "") {
        testing::internal::CaptureStderr();
        try {
            openMs = MillisecondsTaken(
                [&] { handle = BRLibrary::instance().connectURL(url.c_str(), 1, user.c_str(), password.c_str()); });
        } catch (const std::exception& e) {
            refused = e.what();
        }
        err = testing::internal::GetCapturedStderr();
    }
    ~Source() { BRLibrary::instance().disconnect(handle); }

    NiloRead Read(unsigned room = 64 * 1024) {
        NiloRead read;
        std::vector<char> buffer(room);
        for (int call = 0; call < 100000; ++call) {
            unsigned size = room;
            const NILOState state = BRLibrary::instance().getData(handle, buffer.data(), size);
            read.bytes.append(buffer.data(), size);
            read.results.push_back(state);
            read.sizes.push_back(size);
            if (state > NILO_MULTIPART) break;
        }
        return read;
    }
    std::string Log() { return BRLibrary::instance().getLog(handle); }

    void* handle = nullptr;
    std::string refused;  // the exception's message, when the source could not be opened
    std::string err;
    long long openMs = 0;
};

std::string RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// The multipart records a source delivers (4 bytes of length, little-endian,
// then the part), cut back into parts.
std::vector<std::string> Parts(const std::string& stream) {
    std::vector<std::string> parts;
    for (size_t at = 0; at + 4 <= stream.size();) {
        const auto* n = reinterpret_cast<const unsigned char*>(stream.data() + at);
        const size_t length = n[0] | n[1] << 8 | n[2] << 16 | static_cast<size_t>(n[3]) << 24;
        parts.push_back(stream.substr(at + 4, length));
        at += 4 + length;
    }
    return parts;
}

// One nginx for the whole program, with a TLS server of every kind on a port
// of its own and a plain HTTP one.
class HttpsTest : public testing::Test {
protected:
    struct Ports {
        int good, expired, future, othername, self, camera, oldVersion, plain;
    };

    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists(kNginx)) << "nginx is not installed (tools/install-deps.sh installs it)";
        pki = &TestPKI::Get();
        dir = new testsupport::TempDir();
        fs::create_directories(*dir / "www/ssi");
        content = new std::string(RandomBytes(1024 * 1024, 21));
        testsupport::writeFile(*dir / "www/file.bin", *content);
        included = new std::string();
        for (int line = 0; line < 3000; ++line) *included += "line " + std::to_string(line) + " of the included text\n";
        testsupport::writeFile(*dir / "www/ssi/included.txt", *included);
        testsupport::writeFile(*dir / "www/ssi/page.html", "start\n<!--# include file=\"included.txt\" -->end\n");
        ipv6 = ScriptedServer(ScriptedServer::Family::IPv6).Listening();
        nginx = new testsupport::ServerProcess(
            [](int port) {
                ports.good = port;
                std::vector<int> taken = {port};
                for (int* other : {&ports.expired, &ports.future, &ports.othername, &ports.self, &ports.camera,
                                   &ports.oldVersion, &ports.plain}) {
                    do {
                        *other = testsupport::ServerProcess::FreePort();
                    } while (std::find(taken.begin(), taken.end(), *other) != taken.end());
                    taken.push_back(*other);
                }
                WriteConfig();
                return std::vector<std::string>{kNginx, "-p", dir->path + "/", "-e", *dir / "error.log", "-c",
                                                *dir / "nginx.conf"};
            },
            *dir / "output.log");
        ASSERT_TRUE(nginx->Running()) << "nginx did not start: " << nginx->Failure();
        // nginx opens all its ports at once; give the others the same bound.
        for (int port : {ports.expired, ports.future, ports.othername, ports.self, ports.camera, ports.oldVersion,
                         ports.plain})
            for (int wait = 0; wait < 500 && !testsupport::ServerProcess::Listening(port); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    static void TearDownTestSuite() {
        delete nginx;
        delete dir;
        delete content;
        delete included;
        nginx = nullptr;
    }

    void TearDown() override { BRConnectLimit::Reset(); }

    static void WriteConfig() {
        const std::string d = dir->path;
        auto tls = [&](int port, const std::string& certificate, const std::string& extra = "") {
            return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
                   (port == ports.good && ipv6 ? "    listen [::1]:" + std::to_string(port) + " ssl;\n" : "") +
                   "    ssl_certificate " + pki->Certificate(certificate) + ";\n    ssl_certificate_key " +
                   pki->Key(certificate) + ";\n" + extra + "  }\n";
        };
        std::ofstream conf(*dir / "nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n  access_log off;\n"
             << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
             << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n"
             << "  scgi_temp_path " << d << "/tmp;\n"
             << "  root " << d << "/www;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
             << tls(ports.good, "good",
                    "    location = /again { return 301 https://localhost:" + std::to_string(ports.good) +
                        "/file.bin; }\n"
                        "    location = /to-http { return 302 http://127.0.0.1:" +
                        std::to_string(ports.plain) +
                        "/file.bin; }\n"
                        "    location = /to-self { return 302 https://127.0.0.1:" +
                        std::to_string(ports.self) +
                        "/file.bin; }\n"
                        "    location /ssi/ { ssi on; chunked_transfer_encoding off; }\n")
             << tls(ports.expired, "expired") << tls(ports.future, "future") << tls(ports.othername, "othername")
             << tls(ports.self, "self") << tls(ports.camera, "camera")
             // A server of an older generation: TLS 1.1 at most.
             << tls(ports.oldVersion, "good", "    ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n")
             << "  server {\n    listen 127.0.0.1:" << ports.plain << ";\n"
             << "    location = /up { return 301 https://127.0.0.1:" << ports.good << "/file.bin; }\n  }\n"
             << "}\n";
    }

    static std::string At(int port, const std::string& path = "/file.bin", const std::string& host = "127.0.0.1") {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    static const TestPKI* pki;
    static testsupport::TempDir* dir;
    static std::string* content;
    static std::string* included;
    static bool ipv6;
    static Ports ports;
    static testsupport::ServerProcess* nginx;
};

const TestPKI* HttpsTest::pki = nullptr;
testsupport::TempDir* HttpsTest::dir = nullptr;
std::string* HttpsTest::content = nullptr;
std::string* HttpsTest::included = nullptr;
bool HttpsTest::ipv6 = false;
HttpsTest::Ports HttpsTest::ports{};
testsupport::ServerProcess* HttpsTest::nginx = nullptr;

// A certificate of the private CA, for the name or address in the URL: the
// file arrives byte for byte, with nothing said on standard error.
TEST_F(HttpsTest, CertificateOfAnAddedCAIsTrustedForEachNameItCarries) {
    TrustSettings trust(pki->CA(), "");
    std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    if (ipv6) hosts.push_back("[::1]");
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        Source source(At(ports.good, "/file.bin", host));
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read();
        EXPECT_EQ(read.last(), NILO_END);
        EXPECT_TRUE(read.bytes == *content) << "delivered " << read.bytes.size() << " of " << content->size();
        EXPECT_EQ(source.err, "");
        EXPECT_NE(source.Log().find("GET /file.bin HTTP/1.1\r\nHost: " + host + ":" + std::to_string(ports.good) + "\r\n"),
                  std::string::npos);
    }
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here: [::1] was not tried";
}

// Every refusal is one line on standard error that names the host and port,
// the causes and the certificate's fingerprint; ConnectURL fails.
TEST_F(HttpsTest, RefusedCertificatesSayWhyAndGiveTheFingerprint) {
    const struct {
        const char* name;
        int port;
        std::string caFile;
        std::string pins;
        std::string causes;
        const char* certificate;
    } cases[] = {
        {"system store alone", ports.good, "", "", "untrusted issuer", "good"},
        {"expired", ports.expired, pki->CA(), "", "expired", "expired"},
        {"not yet valid", ports.future, pki->CA(), "", "not yet valid", "future"},
        {"another name", ports.othername, pki->CA(), "", "name mismatch", "othername"},
        {"self-signed", ports.self, pki->CA(), "", "self-signed", "self"},
        {"camera", ports.camera, "", "", "self-signed, name mismatch", "camera"},
        // Trusted as a root, the camera's certificate still names no
        // address: its CN is never read.
        {"camera as a root", ports.camera, pki->Certificate("camera"), "", "name mismatch", "camera"},
        {"pin of another certificate", ports.camera, "", pki->Fingerprint("self"), "self-signed, name mismatch",
         "camera"},
        {"pin for another port", ports.self, "",
         "127.0.0.1:" + std::to_string(ports.camera) + "=" + pki->Fingerprint("self"), "self-signed", "self"},
        {"pin for another host", ports.self, "", "localhost=" + pki->Fingerprint("self"), "self-signed", "self"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustSettings trust(c.caFile, c.pins);
        Source source(At(c.port));
        EXPECT_EQ(source.refused, "can't create data source descriptor");
        EXPECT_EQ(source.err, "TLS: certificate of 127.0.0.1:" + std::to_string(c.port) + " not trusted: " + c.causes +
                                  "; SHA-256 fingerprint " + pki->Fingerprint(c.certificate) + "\n");
    }
}

// A handshake that cannot complete is refused in bounded time, with its
// reason: a server that offers only older protocols, one that speaks plain
// HTTP, one that accepts and says nothing.
TEST_F(HttpsTest, HandshakesThatCannotCompleteAreRefusedInBoundedTime) {
    TrustSettings trust(pki->CA(), "");
    const int limitMs = 1000 * testsupport::TimeScale();
    BRConnectLimit::Set(limitMs);
    ScriptedServer silent;
    silent.Add(ScriptedServer::Script().FallSilent());
    const struct {
        const char* name;
        int port;
        std::string line;
    } cases[] = {
        {"TLS 1.1 at most", ports.oldVersion,
         "failed: protocol version: the server offers no TLS 1.2 or newer (tlsv1 alert protocol version)"},
        {"plain HTTP", ports.plain, "failed: handshake failure ("},
        {"silent", silent.Port(), "failed: no answer within " + std::to_string(limitMs) + " ms\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source source(At(c.port));
        EXPECT_EQ(source.refused, "can't create data source descriptor");
        const std::string prefix = "TLS: handshake with 127.0.0.1:" + std::to_string(c.port) + " ";
        EXPECT_EQ(source.err.rfind(prefix + c.line, 0), 0u) << source.err;
        EXPECT_EQ(source.err.find('\n'), source.err.size() - 1) << "one line";
        EXPECT_LT(source.openMs, limitMs + 2000);
    }
}

// A pinned certificate is taken as it is, however the pin is written.
TEST_F(HttpsTest, PinnedCertificatesAreTrustedAsTheyAre) {
    const std::string self = pki->Fingerprint("self");
    std::string bare;  // lowercase, no colons
    for (char c : self)
        if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        int port;
        std::string pins;
    } cases[] = {
        {ports.self, bare},
        {ports.self, "127.0.0.1=" + bare},
        {ports.self, "127.0.0.1:" + std::to_string(ports.self) + "=" + self},
        {ports.camera, "localhost=" + bare + ", 127.0.0.1:" + std::to_string(ports.camera) + "=" +
                           pki->Fingerprint("camera")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pins);
        TrustSettings trust("", c.pins);
        Source source(At(c.port));
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read();
        EXPECT_EQ(read.last(), NILO_END);
        EXPECT_TRUE(read.bytes == *content);
        EXPECT_EQ(source.err, "");
    }
}

// http to https, https to https, https to http: each followed, the
// certificate of the new host checked; a target whose certificate is not
// trusted ends the source with its reason in the log.
TEST_F(HttpsTest, RedirectsBetweenSchemesAreFollowedAndTheirCertificatesChecked) {
    TrustSettings trust(pki->CA(), "");
    const struct {
        std::string from;
        std::string to;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(ports.plain) + "/up", "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1:"},
        {At(ports.good, "/again"), "GET /file.bin HTTP/1.1\r\nHost: localhost:"},
        {At(ports.good, "/to-http"), "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ports.plain)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        Source source(c.from);
        NiloRead read;
        const Output output = Capture([&] { read = source.Read(); });
        EXPECT_EQ(read.last(), NILO_END);
        EXPECT_TRUE(read.follows({NILO_DATA, NILO_REDIRECTED, NILO_DATA}));
        EXPECT_TRUE(read.bytes == *content);
        EXPECT_EQ(output.out, "redircounter: 1\n");
        EXPECT_NE(source.Log().find(c.to), std::string::npos);
    }

    Source source(At(ports.good, "/to-self"));
    NiloRead read;
    const Output output = Capture([&] { read = source.Read(); });
    EXPECT_EQ(read.last(), NILO_ERROR);
    EXPECT_EQ(read.bytes, "");
    const std::string line = "TLS: certificate of 127.0.0.1:" + std::to_string(ports.self) +
                             " not trusted: self-signed; SHA-256 fingerprint " + pki->Fingerprint("self");
    EXPECT_EQ(output.err, line + "\n");
    EXPECT_NE(source.Log().find("\n" + line + "\n"), std::string::npos) << source.Log();
}

// The end of a body delimited by the close is believed only with
// close_notify: without it the bytes are delivered, then NILO_ERROR. A body
// framed by its length decides its end itself.
TEST_F(HttpsTest, BodyDelimitedByTheCloseNeedsCloseNotify) {
    TrustSettings trust(pki->CA(), "");
    const std::string closed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
    const std::string framed = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nall of it";
    TLSTestServer server(pki->Certificate("good"), pki->Key("good"),
                         {{closed, true}, {closed, false}, {framed, false}});
    const struct {
        const char* name;
        NILOState last;
    } cases[] = {{"with close_notify", NILO_END}, {"cut off", NILO_ERROR}, {"framed, cut off after", NILO_END}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Source source(At(server.Port(), "/"));
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read(4);
        EXPECT_EQ(read.bytes, "all of it");
        EXPECT_EQ(read.last(), c.last);
    }

    // nginx ends such a body with close_notify.
    Source page(At(ports.good, "/ssi/page.html"));
    const NiloRead read = page.Read();
    EXPECT_EQ(read.last(), NILO_END);
    EXPECT_TRUE(read.bytes == "start\n" + *included + "end\n");
    EXPECT_EQ(page.Log().find("Content-Length"), std::string::npos);
}

// Bytes the TLS layer has already received are handed out without a wait:
// a response sent at once (in one record, and in several), then nothing for
// seconds with the connection open, is read in small pieces without meeting
// the 500 ms wait, though the first receive takes less than the TLS layer
// took off the socket.
TEST_F(HttpsTest, BytesHeldByTheTLSLayerNeedNoWait) {
    TrustSettings trust(pki->CA(), "");
    for (size_t size : {12 * 1000, 40 * 1000}) {
        SCOPED_TRACE(size);
        const std::string body = RandomBytes(size, 5);
        TLSTestServer server(
            pki->Certificate("good"), pki->Key("good"),
            {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true, 3000}});
        Source source(At(server.Port(), "/"));
        ASSERT_EQ(source.refused, "") << source.err;
        NiloRead read;
        const long long taken = MillisecondsTaken([&] { read = source.Read(1000); });
        EXPECT_TRUE(read.bytes == body);
        EXPECT_EQ(read.last(), NILO_END);
        EXPECT_LT(taken, 450 * testsupport::TimeScale());
    }
}

// NILO_TLS_PIN that cannot be read refuses an https source at ConnectURL,
// before anything is connected; an http source opens, and its redirect to
// https is refused with the same line.
TEST_F(HttpsTest, MalformedPinSettingRefusesTLSWithItsReason) {
    TrustSettings trust(pki->CA(), "127.0.0.1=not-a-fingerprint");
    const std::string line =
        "NILO_TLS_PIN: \"127.0.0.1=not-a-fingerprint\" is not a pin (a SHA-256 fingerprint of 64 hex digits, colons "
        "allowed, alone or as host=FINGERPRINT or host:port=FINGERPRINT)";
    Source https(At(ports.good));
    EXPECT_EQ(https.refused, "can't create data source descriptor");
    EXPECT_EQ(https.err, line + "\n");

    Source http("http://127.0.0.1:" + std::to_string(ports.plain) + "/up");
    ASSERT_EQ(http.refused, "");
    NiloRead read;
    const Output output = Capture([&] { read = http.Read(); });
    EXPECT_EQ(read.last(), NILO_ERROR);
    EXPECT_EQ(output.err, line + "\n");
    EXPECT_NE(http.Log().find(line), std::string::npos);
}

// The camera server over TLS: a protected camera answered with Basic and
// Digest, and a stream in chunked coding; every picture as the camera made it.
TEST_F(HttpsTest, CameraOverTLSWithAuthenticationAndChunkedParts) {
    TrustSettings trust(pki->CA(), "");
    const std::vector<std::vector<std::string>> forms = {
        {"--user", "viewer", "--password", "secret", "--auth", "digest"},
        {"--user", "viewer", "--password", "secret", "--auth", "basic"},
        {"--chunked", "--no-part-length"},
    };
    for (const std::vector<std::string>& form : forms) {
        SCOPED_TRACE(form.front() + " " + form.back());
        testsupport::ServerProcess camera(
            [&](int port) {
                std::vector<std::string> command = {CAMERA_SERVER, "--port", std::to_string(port), "--frames", "4",
                                                    "--fps", "0", "--tls-cert", pki->Certificate("good"), "--tls-key",
                                                    pki->Key("good"), "--exit-after", "60"};
                command.insert(command.end(), form.begin(), form.end());
                return command;
            },
            *dir / "camera.log");
        ASSERT_TRUE(camera.Running()) << camera.Failure();
        Source source(At(camera.Port(), "/camera.mjpg", "localhost"), "viewer", "secret");
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read(1000);
        EXPECT_EQ(read.last(), NILO_END);
        const std::vector<std::string> parts = Parts(read.bytes);
        ASSERT_EQ(parts.size(), 4u);
        for (uint64_t k = 0; k < parts.size(); ++k) EXPECT_TRUE(parts[k] == CameraFrame::jpeg(k)) << "picture " << k;
        const std::string log = source.Log();
        if (form.front() == "--user") {
            EXPECT_NE(log.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << log;
            EXPECT_EQ(log.find("secret"), std::string::npos) << "the password must not reach the log";
        }
    }
}

}  // namespace
