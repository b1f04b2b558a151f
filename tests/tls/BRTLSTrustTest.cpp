// What NILO_CA_FILE and NILO_TLS_PIN are read as: the rules every platform
// shares, without a connection.
#include "tls/BRTLSTrust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "tls/BRTransportTLS.h"

namespace {

const std::string kPinned = "7dcc71a229048f1c932f8059bc091172aed3e7d833ecb36132db8efff14e4957";
const std::string kOther = "0000000000000000000000000000000000000000000000000000000000000001";

struct PinCase {
    std::string pins;
    std::string host;  // as the URL writes it
    int32_t port;
    bool pinned;
};

TEST(BRTLSTrustTest, PinsMatchTheirHostAndPortInEveryAllowedSpelling) {
    const std::string spelled = BRTransportTLS::Spelled(kPinned);  // upper case with colons
    ASSERT_EQ(spelled.substr(0, 6), "7D:CC:");
    const std::string& bare = kPinned;
    const PinCase table[] = {
        {bare, "camera.local", 443, true},
        {spelled, "10.0.0.5", 8443, true},
        {"camera.local=" + bare, "camera.local", 443, true},
        {"Camera.LOCAL=" + spelled, "camera.local", 8443, true},
        {"camera.local=" + bare, "other.local", 443, false},
        {"camera.local:8443=" + bare, "camera.local", 8443, true},
        {"camera.local:8443=" + bare, "camera.local", 443, false},
        {"[::1]:8443=" + bare, "[::1]", 8443, true},
        {"[::1]=" + spelled, "[::1]", 443, true},
        {"[::1]:8443=" + bare, "[::2]", 8443, false},
        {"10.0.0.5:8443=" + bare, "10.0.0.5", 8443, true},
        {kOther, "camera.local", 443, false},
        {" ," + kOther + ",\n\tcamera.local:443=" + spelled + " , ", "camera.local", 443, true},
        {"", "camera.local", 443, false},
    };
    for (const PinCase& c : table) {
        SCOPED_TRACE(c.pins + " for " + c.host + ":" + std::to_string(c.port));
        const BRTLSTrust trust = BRTLSTrust::From(nullptr, c.pins.c_str());
        EXPECT_EQ(trust.Problem(), "");
        EXPECT_EQ(trust.Pinned(c.host, c.port, kPinned), c.pinned);
        EXPECT_FALSE(trust.Pinned(c.host, c.port, kPinned.substr(0, 63) + "0")) << "another certificate";
    }
}

TEST(BRTLSTrustTest, AMalformedPinIsRefusedWithTheEntryQuotedAndTrustsNothing) {
    const std::string colonsOff = "7DC:C71:" + kPinned.substr(6);
    const std::string entries[] = {
        "abc",
        kPinned.substr(0, 63),
        kPinned + "0",
        kPinned.substr(0, 62) + "zz",
        colonsOff,
        "=" + kPinned,
        "camera.local=",
        "::1=" + kPinned,
        "[::1=" + kPinned,
        "a=b=" + kPinned,
        "camera.local:0=" + kPinned,
        "camera.local:70000=" + kPinned,
        "camera.local:http=" + kPinned,
        "camera/local=" + kPinned,
    };
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        const BRTLSTrust trust = BRTLSTrust::From(nullptr, (kPinned + " " + entry).c_str());
        EXPECT_EQ(trust.Problem().rfind("NILO_TLS_PIN: \"" + entry.substr(0, 100), 0), 0u) << trust.Problem();
        EXPECT_FALSE(trust.Pinned("camera.local", 443, kPinned)) << "a refused setting must trust nothing";
    }
}

TEST(BRTLSTrustTest, CAFileGivesItsCertificatesInOrderAndSaysWhatIsWrongWithIt) {
    testsupport::TempDir folder;
    const std::string block = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    // "hello world" and "nilo!" in base64, wrapped and padded as PEM writes them.
    testsupport::writeFile(folder / "two.pem", "issuer text\n" + block + "aGVsbG8g\r\nd29ybGQ=\n" + end +
                                                   "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                                                   block + "bmlsbyE=\n" + end);
    const BRTLSTrust two = BRTLSTrust::From((folder / "two.pem").c_str(), nullptr);
    EXPECT_EQ(two.Problem(), "");
    EXPECT_EQ(two.Roots(), (std::vector<std::string>{"hello world", "nilo!"}));

    struct Case {
        std::string name;
        std::string content;  // empty: the file does not exist
        std::string problem;
    } cases[] = {
        {"missing.pem", "", "NILO_CA_FILE: cannot read " + (folder / "missing.pem")},
        {"key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "NILO_CA_FILE: no PEM certificate in " + (folder / "key.pem")},
        {"bad.pem", block + "aGVsbG8g*d29ybGQ=\n" + end,
         "NILO_CA_FILE: certificate 1 in " + (folder / "bad.pem") + " is not valid PEM"},
        {"cut.pem", block + "aGVsbG8gd29ybGQ=\n", "NILO_CA_FILE: certificate 1 in " + (folder / "cut.pem") + " is not valid PEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content.empty()) testsupport::writeFile(folder / c.name, c.content);
        const BRTLSTrust trust = BRTLSTrust::From((folder / c.name).c_str(), nullptr);
        EXPECT_EQ(trust.Problem(), c.problem);
        EXPECT_TRUE(trust.Roots().empty());
    }

    // Unset or empty: the platform's roots alone, and no problem.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        const BRTLSTrust trust = BRTLSTrust::From(unset, nullptr);
        EXPECT_EQ(trust.Problem(), "");
        EXPECT_TRUE(trust.Roots().empty());
    }
}

TEST(BRTLSTrustTest, AddressesAreToldFromNames) {
    for (const char* address : {"127.0.0.1", "10.0.0.5", "::1", "fe80::1", "255.255.255.255"})
        EXPECT_TRUE(BRTransportTLS::IsAddress(address)) << address;
    for (const char* name : {"localhost", "camera.local", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "10.0.0.5."})
        EXPECT_FALSE(BRTransportTLS::IsAddress(name)) << name;
}

}  // namespace
