// niloexample against a camera that serves https with a self-signed
// certificate carrying its address only in the CN, as many do: refused with
// the certificate's fingerprint, then read once that fingerprint is pinned,
// as the README tells a user to do.

#include <gtest/gtest.h>

#include <string>

#include "CameraFrame.h"
#include "ChildProcess.h"
#include "ExampleRun.h"
#include "TestPKI.h"

namespace {

TEST(ExampleOverHttps, SelfSignedCameraIsReadOnceItsFingerprintIsPinned) {
    const testsupport::TestPKI& pki = testsupport::TestPKI::Get();
    testsupport::ChildProcess camera({CAMERA_SERVER, "--port", "0", "--exit-after", "60", "--tls-cert",
                                      pki.Certificate("camera"), "--tls-key", pki.Key("camera")});
    const std::string listening = camera.firstLine();
    ASSERT_EQ(listening.rfind("listening on ", 0), 0u) << listening;
    const std::string port = listening.substr(std::string("listening on ").size());
    const std::string url = "https://127.0.0.1:" + port + "/camera.mjpg";

    const auto refused = exampletest::runExample(url);
    ASSERT_TRUE(refused.process.finished);
    EXPECT_EQ(refused.process.exitCode, 1);
    const std::string line = "TLS: certificate of 127.0.0.1:" + port +
                             " not trusted: self-signed, name mismatch; SHA-256 fingerprint ";
    const size_t at = refused.process.err.find(line);
    ASSERT_NE(at, std::string::npos) << refused.process.err;
    const std::string fingerprint = refused.process.err.substr(at + line.size(), 95);
    EXPECT_EQ(fingerprint, pki.Fingerprint("camera"));
    EXPECT_NE(refused.process.err.find("niloexample: can't create data source descriptor\n"), std::string::npos);
    EXPECT_EQ(refused.parts.size(), 0u);

    const auto pinned = exampletest::runExample(url, 30, {"NILO_TLS_PIN=127.0.0.1:" + port + "=" + fingerprint});
    ASSERT_TRUE(pinned.process.finished);
    EXPECT_EQ(pinned.process.exitCode, 0) << pinned.process.err;
    EXPECT_EQ(pinned.process.err, "");
    ASSERT_EQ(pinned.parts.size(), 10u);
    std::string contents;
    for (uint64_t k = 0; k < 9; ++k) {
        EXPECT_TRUE(pinned.parts[k] == CameraFrame::jpeg(k)) << exampletest::partName(k);
        contents += CameraFrame::jpeg(k);
    }
    EXPECT_EQ(pinned.parts[9], "");
    EXPECT_TRUE(pinned.sink == contents);
}

}  // namespace
