// https sources against real TLS peers on loopback (TLSPeers): nginx with a
// certificate of each kind (a private PKI made for the run), the camera server
// over TLS, and a scripted TLS server for what those do not do on request. On
// Linux the program starts them; under Wine tools/test-windows.sh does. The
// reads go through the library object, so that the connect limit can be set
// short.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Environment.h"
#include "NetTestHelpers.h"
#include "NiloRead.h"
#include "ScriptedServer.h"
#include "TLSPeers.h"
#include "TimeScale.h"
#include "Wine.h"
#include "api/BRLibrary.h"
#include "net/BRClock.h"
#include "net/BRConnectLimit.h"

namespace {

using testsupport::TLSPeers;

// NILO_CA_FILE and NILO_TLS_PIN for the sources a test opens (null: unset);
// both unset again afterwards.
class TrustSettings {
public:
    TrustSettings(const std::string& caFile, const std::string& pins) {
        Set("NILO_CA_FILE", caFile);
        Set("NILO_TLS_PIN", pins);
    }
    ~TrustSettings() {
        Set("NILO_CA_FILE", "");
        Set("NILO_TLS_PIN", "");
    }

private:
    static void Set(const char* name, const std::string& value) { testsupport::SetVariable(name, value); }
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

// The peers for the whole program: started here on Linux, found under Wine.
class HttpsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        content = new std::string(TLSPeers::Content());
        included = new std::string(TLSPeers::Included());
        peers = TLSPeers::ForTests(*missing).release();
    }

    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
        delete content;
        delete included;
    }

    void SetUp() override {
#if defined(_WIN32)
        if (peers == nullptr) GTEST_SKIP() << "no TLS peers: " << *missing;
#else
        ASSERT_NE(peers, nullptr) << "the TLS peers did not start: " << *missing;
#endif
    }

    void TearDown() override { BRConnectLimit::Reset(); }

    static int Port(const char* name) { return peers->Port(name); }

    static std::string At(int port, const std::string& path = "/file.bin", const std::string& host = "127.0.0.1") {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    static TLSPeers* peers;
    static std::string* missing;
    static std::string* content;
    static std::string* included;
};

TLSPeers* HttpsTest::peers = nullptr;
std::string* HttpsTest::missing = new std::string();
std::string* HttpsTest::content = nullptr;
std::string* HttpsTest::included = nullptr;

// A certificate of the private CA, for the name or address in the URL: the
// file arrives byte for byte, with nothing said on standard error.
TEST_F(HttpsTest, CertificateOfAnAddedCAIsTrustedForEachNameItCarries) {
    TrustSettings trust(peers->CA(), "");
    std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    if (peers->IPv6()) hosts.push_back("[::1]");
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        Source source(At(Port("good"), "/file.bin", host));
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read();
        EXPECT_EQ(read.last(), NILO_END);
        EXPECT_TRUE(read.bytes == *content) << "delivered " << read.bytes.size() << " of " << content->size();
        EXPECT_EQ(source.err, "");
        EXPECT_NE(source.Log().find("GET /file.bin HTTP/1.1\r\nHost: " + host + ":" + std::to_string(Port("good")) + "\r\n"),
                  std::string::npos);
    }
    if (!peers->IPv6()) GTEST_SKIP() << "no IPv6 loopback here: [::1] was not tried";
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
        {"system store alone", Port("good"), "", "", "untrusted issuer", "good"},
        {"expired", Port("expired"), peers->CA(), "", "expired", "expired"},
        {"not yet valid", Port("future"), peers->CA(), "", "not yet valid", "future"},
        {"another name", Port("othername"), peers->CA(), "", "name mismatch", "othername"},
        {"self-signed", Port("self"), peers->CA(), "", "self-signed", "self"},
        {"camera", Port("camera"), "", "", "self-signed, name mismatch", "camera"},
        // Trusted as a root, the camera's certificate still names no
        // address: its CN is never read.
        {"camera as a root", Port("camera"), peers->Certificate("camera"), "", "name mismatch", "camera"},
        {"pin of another certificate", Port("camera"), "", peers->Fingerprint("self"), "self-signed, name mismatch",
         "camera"},
        {"pin for another port", Port("self"), "",
         "127.0.0.1:" + std::to_string(Port("camera")) + "=" + peers->Fingerprint("self"), "self-signed", "self"},
        {"pin for another host", Port("self"), "", "localhost=" + peers->Fingerprint("self"), "self-signed", "self"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustSettings trust(c.caFile, c.pins);
        Source source(At(c.port));
        EXPECT_EQ(source.refused, "can't create data source descriptor");
        EXPECT_EQ(source.err, "TLS: certificate of 127.0.0.1:" + std::to_string(c.port) + " not trusted: " + c.causes +
                                  "; SHA-256 fingerprint " + peers->Fingerprint(c.certificate) + "\n");
    }
}

// A handshake that cannot complete is refused in bounded time, with its
// reason: a server that offers only older protocols, one that speaks plain
// HTTP, one that accepts and says nothing.
TEST_F(HttpsTest, HandshakesThatCannotCompleteAreRefusedInBoundedTime) {
    TrustSettings trust(peers->CA(), "");
    const int limitMs = 1000 * testsupport::TimeScale();
    BRConnectLimit::Set(limitMs);
    ScriptedServer silent;
    silent.Add(ScriptedServer::Script().FallSilent());
    const struct {
        const char* name;
        int port;
        std::string line;
    } cases[] = {
        // The TLS library's words in brackets follow.
        {"TLS 1.1 at most", Port("oldVersion"), "failed: protocol version: the server offers no TLS 1.2 or newer ("},
        {"plain HTTP", Port("plain"), "failed: handshake failure ("},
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
    const std::string self = peers->Fingerprint("self");
    std::string bare;  // lowercase, no colons
    for (char c : self)
        if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        int port;
        std::string pins;
    } cases[] = {
        {Port("self"), bare},
        {Port("self"), "127.0.0.1=" + bare},
        {Port("self"), "127.0.0.1:" + std::to_string(Port("self")) + "=" + self},
        {Port("camera"), "localhost=" + bare + ", 127.0.0.1:" + std::to_string(Port("camera")) + "=" +
                           peers->Fingerprint("camera")},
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
    TrustSettings trust(peers->CA(), "");
    const struct {
        std::string from;
        std::string to;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(Port("plain")) + "/up", "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1:"},
        {At(Port("good"), "/again"), "GET /file.bin HTTP/1.1\r\nHost: localhost:"},
        {At(Port("good"), "/to-http"), "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port("plain"))},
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

    Source source(At(Port("good"), "/to-self"));
    NiloRead read;
    const Output output = Capture([&] { read = source.Read(); });
    EXPECT_EQ(read.last(), NILO_ERROR);
    EXPECT_EQ(read.bytes, "");
    const std::string line = "TLS: certificate of 127.0.0.1:" + std::to_string(Port("self")) +
                             " not trusted: self-signed; SHA-256 fingerprint " + peers->Fingerprint("self");
    EXPECT_EQ(output.err, line + "\n");
    EXPECT_NE(source.Log().find("\n" + line + "\n"), std::string::npos) << source.Log();
}

// The end of a body delimited by the close is believed only with
// close_notify, which the scripted server and nginx send.
TEST_F(HttpsTest, BodyDelimitedByTheCloseEndsWithCloseNotify) {
    if (testsupport::RunningUnderWine())
        GTEST_SKIP() << "Wine's Schannel never reports close_notify (the alert decrypts as no data, then the "
                        "connection ends), so such a body always ends in NILO_ERROR there";
    TrustSettings trust(peers->CA(), "");
    Source source(At(Port("scripted"), "/close-notify"));
    ASSERT_EQ(source.refused, "") << source.err;
    const NiloRead read = source.Read(4);
    EXPECT_EQ(read.bytes, "all of it");
    EXPECT_EQ(read.last(), NILO_END);

    Source page(At(Port("good"), "/ssi/page.html"));
    const NiloRead pageRead = page.Read();
    EXPECT_EQ(pageRead.last(), NILO_END);
    EXPECT_TRUE(pageRead.bytes == "start\n" + *included + "end\n");
    EXPECT_EQ(page.Log().find("Content-Length"), std::string::npos);
}

// Without close_notify such a body is delivered, then NILO_ERROR: an
// attacker can cut a connection, not forge close_notify. A body framed by
// its length decides its end itself.
TEST_F(HttpsTest, BodyCutOffWithoutCloseNotifyIsAnError) {
    TrustSettings trust(peers->CA(), "");
    const struct {
        const char* path;
        NILOState last;
    } cases[] = {{"/cut-off", NILO_ERROR}, {"/framed-cut-off", NILO_END}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Source source(At(Port("scripted"), c.path));
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read(4);
        EXPECT_EQ(read.bytes, "all of it");
        EXPECT_EQ(read.last(), c.last);
    }
}

// Bytes the TLS layer has already received are handed out without a wait:
// a response sent at once (in one record, and in several), then nothing for
// seconds with the connection open, is read in small pieces without meeting
// the 500 ms wait, though the first receive takes less than the TLS layer
// took off the socket.
TEST_F(HttpsTest, BytesHeldByTheTLSLayerNeedNoWait) {
    TrustSettings trust(peers->CA(), "");
    for (size_t size : {12 * 1000, 40 * 1000}) {
        SCOPED_TRACE(size);
        const std::string body = TLSPeers::HeldBody(size);
        Source source(At(Port("scripted"), "/held-" + std::to_string(size)));
        ASSERT_EQ(source.refused, "") << source.err;
        NiloRead read;
        const long long taken = MillisecondsTaken([&] { read = source.Read(1000); });
        EXPECT_TRUE(read.bytes == body);
        EXPECT_EQ(read.last(), NILO_END);
        EXPECT_LT(taken, 450 * testsupport::TimeScale());
    }
}

// Records that arrive in pieces of a few bytes (parts of headers, of
// records) are put together: the body arrives whole, in order.
TEST_F(HttpsTest, RecordsArrivingInPiecesAreReadWhole) {
    TrustSettings trust(peers->CA(), "");
    Source source(At(Port("scripted"), "/pieces"));
    ASSERT_EQ(source.refused, "") << source.err;
    const NiloRead read = source.Read(1000);
    EXPECT_TRUE(read.bytes == TLSPeers::PiecesBody()) << "delivered " << read.bytes.size() << " bytes";
    EXPECT_EQ(read.last(), NILO_END);
}

// A TLS server that says nothing after the handshake but its session
// tickets, which make the socket readable without bringing a byte, is idle:
// the source fails once the idle limit has passed (the clock moved on), not
// before.
int64_t frozenNow = 1700000000;
int64_t FrozenNow() { return frozenNow; }

TEST_F(HttpsTest, SilenceAfterTheHandshakeEndsAtTheIdleLimit) {
    TrustSettings trust(peers->CA(), "");
    BRClock::SetSource(&FrozenNow);
    const int64_t start = frozenNow;
    Source source(At(Port("scripted"), "/silent"));
    ASSERT_EQ(source.refused, "") << source.err;
    char room[100];
    unsigned size = sizeof room;
    EXPECT_EQ(BRLibrary::instance().getData(source.handle, room, size), NILO_DATA);
    frozenNow = start + 60;
    size = sizeof room;
    EXPECT_EQ(BRLibrary::instance().getData(source.handle, room, size), NILO_DATA);
    frozenNow = start + 61;
    size = sizeof room;
    EXPECT_EQ(BRLibrary::instance().getData(source.handle, room, size), NILO_ERROR);
    BRClock::Reset();
}

// NILO_TLS_PIN that cannot be read refuses an https source at ConnectURL,
// before anything is connected; an http source opens, and its redirect to
// https is refused with the same line.
TEST_F(HttpsTest, MalformedPinSettingRefusesTLSWithItsReason) {
    TrustSettings trust(peers->CA(), "127.0.0.1=not-a-fingerprint");
    const std::string line =
        "NILO_TLS_PIN: \"127.0.0.1=not-a-fingerprint\" is not a pin (a SHA-256 fingerprint of 64 hex digits, colons "
        "allowed, alone or as host=FINGERPRINT or host:port=FINGERPRINT)";
    Source https(At(Port("good")));
    EXPECT_EQ(https.refused, "can't create data source descriptor");
    EXPECT_EQ(https.err, line + "\n");

    Source http("http://127.0.0.1:" + std::to_string(Port("plain")) + "/up");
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
    TrustSettings trust(peers->CA(), "");
    for (const char* camera : {"camera-digest", "camera-basic", "camera-chunked"}) {
        SCOPED_TRACE(camera);
        Source source(At(Port(camera), "/camera.mjpg", "localhost"), "viewer", "secret");
        ASSERT_EQ(source.refused, "") << source.err;
        const NiloRead read = source.Read(1000);
        EXPECT_EQ(read.last(), NILO_END);
        const std::vector<std::string> parts = Parts(read.bytes);
        ASSERT_EQ(parts.size(), static_cast<size_t>(TLSPeers::kFrames));
        for (int k = 0; k < TLSPeers::kFrames; ++k) EXPECT_TRUE(parts[k] == peers->Frame(k)) << "picture " << k;
        const std::string log = source.Log();
        if (std::string(camera) != "camera-chunked") {
            EXPECT_NE(log.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << log;
            EXPECT_EQ(log.find("secret"), std::string::npos) << "the password must not reach the log";
        }
    }
}

}  // namespace
