#pragma once

// A private PKI for TLS tests, made at run time with the openssl command in
// a temporary folder, once per test program; no key is ever committed. The
// keys are P-256, quick to make.
//
//   ca          the CA (ca.pem)
//   good        CA-signed, for localhost, 127.0.0.1 and ::1
//   expired     the same names, valid in January 2020 only
//   future      the same names, valid from 2099 only
//   othername   CA-signed, for other.example and 10.0.0.9 only
//   self        self-signed, for localhost, 127.0.0.1 and ::1
//   camera      self-signed, "CN=127.0.0.1" and no subjectAltName, as many
//               cameras make theirs
// Each has name.pem (the certificate) and, but for the CA, name.key.
//
// Keys::RSA makes the three signing keys (ca, self, camera) RSA keys, so that
// no certificate carries an ECDSA signature: Wine 8's CryptoAPI rejects
// about one ECDSA P-256 signature in seventy (those whose r or s is shorter
// than 32 bytes), which would fail random rows under Wine. RSA keys take
// about half a second each to make.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "RunProcess.h"
#include "TempDir.h"

namespace testsupport {

class TestPKI {
    static constexpr const char* kOpenSSL = "/usr/bin/openssl";  // Debian's openssl package

public:
    enum class Keys { EC, RSA };

    // Made on first use (a few hundred milliseconds), with the keys the
    // first call names; throws std::runtime_error with openssl's output when
    // that fails.
    static const TestPKI& Get(Keys keys = Keys::EC) {
        static const TestPKI pki(keys);
        return pki;
    }

    std::string Certificate(const std::string& name) const { return folder / (name + ".pem"); }
    std::string Key(const std::string& name) const { return folder / (name + ".key"); }
    std::string CA() const { return Certificate("ca"); }
    // The SHA-256 fingerprint as `openssl x509 -fingerprint -sha256` prints
    // it: upper case, a colon between every two digits.
    std::string Fingerprint(const std::string& name) const { return fingerprints.at(name); }
    const std::string& Folder() const { return folder.path; }

private:
    explicit TestPKI(Keys keys) {
        writeFile(folder / "openssl.cnf", Config());
        writeFile(folder / "index.txt", "");
        writeFile(folder / "serial", "1000\n");
        std::filesystem::create_directory(folder / "issued");
        const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        const std::vector<std::string> signingKey =
            keys == Keys::RSA ? std::vector<std::string>{"-newkey", "rsa:2048", "-nodes"} : newKey;
        SelfSigned("ca", "/CN=nilo test CA", "ca_ext", signingKey);
        Issued("good", "/CN=localhost", "server_ext", {"-days", "3650"}, newKey);
        Issued("expired", "/CN=localhost", "server_ext", {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"},
               newKey);
        Issued("future", "/CN=localhost", "server_ext", {"-startdate", "20990101000000Z", "-enddate", "20991231000000Z"},
               newKey);
        Issued("othername", "/CN=other.example", "other_ext", {"-days", "3650"}, newKey);
        SelfSigned("self", "/CN=localhost", "server_ext", signingKey);
        SelfSigned("camera", "/CN=127.0.0.1", "camera_ext", signingKey);
        for (const char* name : {"ca", "good", "expired", "future", "othername", "self", "camera"}) {
            const ProcessResult result =
                Run({kOpenSSL, "x509", "-in", Certificate(name), "-noout", "-fingerprint", "-sha256"});
            const size_t equals = result.out.find('=');
            if (equals == std::string::npos) throw std::runtime_error("no fingerprint: " + result.out);
            std::string fingerprint = result.out.substr(equals + 1);
            while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
                fingerprint.pop_back();
            fingerprints[name] = fingerprint;
        }
    }

    std::string Config() const {
        return "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = nilo test\n"
               "[ ca ]\ndefault_ca = test_ca\n"
               "[ test_ca ]\ndir = " + folder.path + "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/issued\n"
               "serial = $dir/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
               "email_in_dn = no\ncopy_extensions = none\n"
               "[ any ]\ncommonName = supplied\n"
               "[ ca_ext ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[ server_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n"
               "[ other_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:other.example, IP:10.0.0.9\n"
               "[ camera_ext ]\nsubjectKeyIdentifier = hash\n";
    }

    ProcessResult Run(std::vector<std::string> arguments) const {
        const std::string command = arguments.front();
        ProcessResult result = RunProcess(std::move(arguments), folder.path, {"OPENSSL_CONF=" + (folder / "openssl.cnf")});
        if (!result.finished || result.exitCode != 0)
            throw std::runtime_error("test PKI: " + command + " failed: " + result.out + result.err);
        return result;
    }

    void SelfSigned(const std::string& name, const std::string& subject, const std::string& extensions,
                    const std::vector<std::string>& newKey) const {
        std::vector<std::string> command = {kOpenSSL, "req", "-config", folder / "openssl.cnf", "-x509"};
        command.insert(command.end(), newKey.begin(), newKey.end());
        for (const std::string& part : {std::string("-keyout"), Key(name), std::string("-out"), Certificate(name),
                                        std::string("-days"), std::string("3650"), std::string("-subj"), subject,
                                        std::string("-extensions"), extensions})
            command.push_back(part);
        Run(command);
    }

    void Issued(const std::string& name, const std::string& subject, const std::string& extensions,
                const std::vector<std::string>& validity, const std::vector<std::string>& newKey) const {
        const std::string request = folder / (name + ".csr");
        std::vector<std::string> command = {kOpenSSL, "req", "-config", folder / "openssl.cnf", "-new"};
        command.insert(command.end(), newKey.begin(), newKey.end());
        for (const std::string& part : {std::string("-keyout"), Key(name), std::string("-out"), request,
                                        std::string("-subj"), subject})
            command.push_back(part);
        Run(command);
        command = {kOpenSSL, "ca", "-config", folder / "openssl.cnf", "-batch", "-notext", "-cert", CA(), "-keyfile",
                   Key("ca"), "-in", request, "-out", Certificate(name), "-extensions", extensions};
        command.insert(command.end(), validity.begin(), validity.end());
        Run(command);
    }

    TempDir folder;
    std::map<std::string, std::string> fingerprints;
};

}  // namespace testsupport
