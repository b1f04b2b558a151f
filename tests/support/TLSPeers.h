#pragma once

// The TLS peers that the https tests read from, on loopback:
//
//   nginx, a server for each certificate of the test PKI (TestPKI):
//     good (also on [::1] where there is IPv6 loopback), expired, future,
//     othername, self, camera; oldVersion (the good certificate, TLS 1.1 at
//     most) and plain (HTTP). Every one serves
//       /file.bin         Content(), 1 MiB
//       /ssi/page.html    a body delimited by the close:
//                         "start\n" + Included() + "end\n"
//     good also redirects: /again to https://localhost:good/file.bin,
//     /to-http to http://127.0.0.1:plain/file.bin, /to-self to
//     https://127.0.0.1:self/file.bin; plain: /up to
//     https://127.0.0.1:good/file.bin.
//   the camera server over TLS (good certificate, 4 pictures, no pauses):
//     camera-digest and camera-basic (user "viewer", password "secret"),
//     camera-chunked (--chunked --no-part-length), and camera-blob (the
//     threads test's bodies: BlobBytes and PartBytes). Frame(k) is picture k
//     as the camera makes it.
//   scripted, a TLS server (TLSTestServer, good certificate) whose reply is
//     chosen by the request's path:
//       /close-notify     Connection: close, "all of it", close_notify
//       /cut-off          the same, cut off without close_notify
//       /framed-cut-off   Content-Length: 9, "all of it", cut off
//       /held-N           Content-Length: N, HeldBody(N), then 3 s of silence
//                         with the connection open (N: 12000 or 40000)
//       /pieces           Content-Length, PiecesBody(), in records of 100
//                         bytes sent 3 bytes at a time
//       /silent           nothing (but session tickets, under TLS 1.3) for
//                         TLSTestServer::kWaitMs with the connection open
//
// On Linux a test program starts them itself (Start). Under Wine a test
// program cannot start Linux programs: tools/test-windows.sh starts them
// with the tls_peers program before the tests, and names the folder holding
// its description (peers.txt) in NILO_TEST_TLS_PEERS (Find).

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.h"

#if !defined(_WIN32)
#include <algorithm>
#include <chrono>
#include <thread>

#include "NginxConfig.h"
#include "RunProcess.h"
#include "ScriptedServer.h"
#include "ServerProcess.h"
#include "TLSTestServer.h"
#include "TestPKI.h"
#endif

namespace testsupport {

class TLSPeers {
public:
    static constexpr const char* kVariable = "NILO_TEST_TLS_PEERS";
    static constexpr int kFrames = 4;
    static constexpr size_t kBlobBytes = 200 * 1000;
    static constexpr size_t kPartBytes = 20 * 1000;

    int Port(const std::string& name) const {
        const auto found = ports.find(name);
        if (found == ports.end()) throw std::runtime_error("no TLS peer " + name);
        return found->second;
    }
    bool IPv6() const { return ipv6; }
    std::string Certificate(const std::string& name) const { return pki + "/" + name + ".pem"; }
    std::string CA() const { return Certificate("ca"); }
    // As `openssl x509 -fingerprint -sha256` prints it.
    std::string Fingerprint(const std::string& name) const { return fingerprints.at(name); }
    // Picture k of the camera servers.
    std::string Frame(int k) const { return readFile(frames + "/frame" + std::to_string(k) + ".jpg"); }

    static std::string Content() { return RandomBytes(1024 * 1024, 21); }
    static std::string Included() {
        std::string text;
        for (int line = 0; line < 3000; ++line) text += "line " + std::to_string(line) + " of the included text\n";
        return text;
    }
    static std::string HeldBody(size_t size) { return RandomBytes(size, 5); }
    static std::string PiecesBody() { return RandomBytes(3000, 7); }
    // The camera-blob server's /blob body and each of its /parts parts.
    static std::string BlobBytes() { return Counting(kBlobBytes); }
    static std::string PartBytes() { return Counting(kPartBytes); }

    // The peers that tools/test-windows.sh started; null, with the reason,
    // when there are none.
    static std::unique_ptr<TLSPeers> Find(std::string& why) {
        const char* folder = std::getenv(kVariable);
        if (folder == nullptr || *folder == '\0') {
            why = std::string(kVariable) + " is not set: tools/test-windows.sh starts the TLS peers";
            return nullptr;
        }
        std::ifstream in(Local(folder) + "/peers.txt");
        if (!in) {
            why = std::string("no TLS peers described in ") + folder;
            return nullptr;
        }
        std::unique_ptr<TLSPeers> peers(new TLSPeers());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind, name, value;
            fields >> kind >> name >> value;
            if (kind == "port") peers->ports[name] = std::stoi(value);
            if (kind == "fingerprint") peers->fingerprints[name] = value;
            if (kind == "folder") (name == "pki" ? peers->pki : peers->frames) = Local(value);
            if (kind == "ipv6") peers->ipv6 = name == "1";
        }
        return peers;
    }

#if defined(_WIN32) || defined(CAMERA_SERVER)
    // The peers of a test program: found under Wine (tools/test-windows.sh
    // started them), started here on Linux with the program's camera server
    // (CAMERA_SERVER). Null, with the reason, when neither.
    static std::unique_ptr<TLSPeers> ForTests(std::string& why) {
#if defined(_WIN32)
        return Find(why);
#else
        try {
            return Start(CAMERA_SERVER);
        } catch (const std::exception& e) {
            why = e.what();
            return nullptr;
        }
#endif
    }
#endif

#if !defined(_WIN32)
    // Starts them all (a few seconds at most), with a PKI of the keys given
    // (TestPKI: RSA for programs under Wine); throws std::runtime_error when
    // one does not start.
    static std::unique_ptr<TLSPeers> Start(const std::string& cameraServer,
                                           TestPKI::Keys keys = TestPKI::Keys::EC) {
        TestPKI::Get(keys);
        std::unique_ptr<TLSPeers> peers(new TLSPeers());
        peers->StartAll(cameraServer);
        return peers;
    }

    // The description that Find reads, written whole or not at all.
    void Save(const std::string& file) const {
        std::ostringstream text;
        text << "folder pki " << pki << "\nfolder frames " << frames << "\nipv6 " << (ipv6 ? 1 : 0) << "\n";
        for (const auto& port : ports) text << "port " << port.first << " " << port.second << "\n";
        for (const auto& fingerprint : fingerprints) text << "fingerprint " << fingerprint.first << " " << fingerprint.second << "\n";
        writeFile(file + ".part", text.str());
        if (std::rename((file + ".part").c_str(), file.c_str()) != 0) throw std::runtime_error("cannot write " + file);
    }

    std::string Key(const std::string& name) const { return TestPKI::Get().Key(name); }
#endif

private:
    TLSPeers() = default;

    static std::string RandomBytes(size_t count, unsigned seed) {
        std::mt19937 random(seed);
        std::string bytes(count, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    }

    static std::string Counting(size_t count) {
        std::string bytes(count, '\0');
        for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<char>(k % 251);
        return bytes;
    }

    // The description holds Linux paths; Wine shows the Linux root as drive Z:.
    static std::string Local(const std::string& path) {
#if defined(_WIN32)
        if (!path.empty() && path[0] == '/') return "Z:" + path;
#endif
        return path;
    }

    std::map<std::string, int> ports;
    std::map<std::string, std::string> fingerprints;
    std::string pki;
    std::string frames;
    bool ipv6 = false;

#if !defined(_WIN32)
    static constexpr const char* kNginx = "/usr/sbin/nginx";

    void StartAll(const std::string& cameraServer) {
        const TestPKI& keys = TestPKI::Get();
        pki = keys.Folder();
        for (const char* name : {"ca", "good", "expired", "future", "othername", "self", "camera"})
            fingerprints[name] = keys.Fingerprint(name);
        dir = std::make_unique<TempDir>();
        frames = *dir / "frames";
        std::filesystem::create_directories(*dir / "www/ssi");
        std::filesystem::create_directories(frames);
        writeFile(*dir / "www/file.bin", Content());
        writeFile(*dir / "www/ssi/included.txt", Included());
        writeFile(*dir / "www/ssi/page.html", "start\n<!--# include file=\"included.txt\" -->end\n");
        ipv6 = ScriptedServer(ScriptedServer::Family::IPv6).Listening();

        if (!std::filesystem::exists(kNginx)) throw std::runtime_error("nginx is not installed (tools/install-deps.sh installs it)");
        StartNginx();

        const ProcessResult dumped = RunProcess({cameraServer, "--dump", frames, "--frames", std::to_string(kFrames)}, dir->path, {});
        if (!dumped.finished || dumped.exitCode != 0) throw std::runtime_error("camera_server --dump failed: " + dumped.err);
        const std::vector<std::string> tls = {"--tls-cert", keys.Certificate("good"), "--tls-key", keys.Key("good"),
                                              "--exit-after", "3600"};
        const std::vector<std::string> stream = {"--frames", std::to_string(kFrames), "--fps", "0"};
        const std::vector<std::string> protect = {"--user", "viewer", "--password", "secret", "--auth"};
        StartCamera("camera-digest", cameraServer, {tls, stream, protect, {"digest"}});
        StartCamera("camera-basic", cameraServer, {tls, stream, protect, {"basic"}});
        StartCamera("camera-chunked", cameraServer, {tls, stream, {"--chunked", "--no-part-length"}});
        StartCamera("camera-blob", cameraServer,
                    {tls, {"--blob-size", std::to_string(kBlobBytes), "--parts", "3", "--part-size", std::to_string(kPartBytes)}});

        const std::string closed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
        std::vector<TLSTestServer::Reply> replies = {
            {closed, true, 0, "/close-notify"},
            {closed, false, 0, "/cut-off"},
            {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nall of it", false, 0, "/framed-cut-off"},
        };
        for (size_t size : {12000, 40000}) {
            replies.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + HeldBody(size),
                               true, 3000, "/held-" + std::to_string(size)});
        }
        TLSTestServer::Reply pieces{"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + PiecesBody(), true, 0, "/pieces"};
        pieces.recordBytes = 100;
        pieces.pieceBytes = 3;
        replies.push_back(pieces);
        replies.push_back({"", true, TLSTestServer::kWaitMs, "/silent"});
        scripted = std::make_unique<TLSTestServer>(keys.Certificate("good"), keys.Key("good"), replies);
        ports["scripted"] = scripted->Port();
    }

    void StartNginx() {
        nginx = std::make_unique<ServerProcess>(
            [this](int port) {
                ports.clear();
                ports["good"] = port;
                std::vector<int> taken = {port};
                for (const char* name : {"expired", "future", "othername", "self", "camera", "oldVersion", "plain"}) {
                    int other = 0;
                    do {
                        other = ServerProcess::FreePort();
                    } while (std::find(taken.begin(), taken.end(), other) != taken.end());
                    taken.push_back(other);
                    ports[name] = other;
                }
                WriteNginxConfig();
                return std::vector<std::string>{kNginx, "-p", dir->path + "/", "-e", *dir / "error.log", "-c",
                                                *dir / "nginx.conf"};
            },
            *dir / "nginx.log");
        if (!nginx->Running()) throw std::runtime_error("nginx did not start: " + nginx->Failure());
        // nginx opens all its ports at once; give the others the same bound.
        for (const auto& port : ports)
            for (int wait = 0; wait < 500 && !ServerProcess::Listening(port.second); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void WriteNginxConfig() {
        const TestPKI& keys = TestPKI::Get();
        const std::string d = dir->path;
        auto tls = [&](const char* name, const std::string& certificate, const std::string& extra = "") {
            const std::string port = std::to_string(ports[name]);
            return "  server {\n    listen 127.0.0.1:" + port + " ssl;\n" +
                   (std::string(name) == "good" && ipv6 ? "    listen [::1]:" + port + " ssl;\n" : "") +
                   "    ssl_certificate " + keys.Certificate(certificate) + ";\n    ssl_certificate_key " +
                   keys.Key(certificate) + ";\n" + extra + "  }\n";
        };
        const std::string good = std::to_string(ports["good"]);
        std::ofstream conf(*dir / "nginx.conf");
        conf << NginxConfigStart(d)
             << "  root " << d << "/www;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
             << tls("good", "good",
                    "    location = /again { return 301 https://localhost:" + good + "/file.bin; }\n"
                    "    location = /to-http { return 302 http://127.0.0.1:" + std::to_string(ports["plain"]) +
                        "/file.bin; }\n"
                        "    location = /to-self { return 302 https://127.0.0.1:" + std::to_string(ports["self"]) +
                        "/file.bin; }\n"
                        "    location /ssi/ { ssi on; chunked_transfer_encoding off; }\n")
             << tls("expired", "expired") << tls("future", "future") << tls("othername", "othername")
             << tls("self", "self") << tls("camera", "camera")
             // A server of an older generation: TLS 1.1 at most.
             << tls("oldVersion", "good", "    ssl_protocols TLSv1.1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n")
             << "  server {\n    listen 127.0.0.1:" << ports["plain"] << ";\n"
             << "    location = /up { return 301 https://127.0.0.1:" << good << "/file.bin; }\n  }\n"
             << "}\n";
    }

    void StartCamera(const std::string& name, const std::string& program,
                     const std::vector<std::vector<std::string>>& options) {
        auto camera = std::make_unique<ServerProcess>(
            [&](int port) {
                std::vector<std::string> command = {program, "--port", std::to_string(port)};
                for (const auto& group : options) command.insert(command.end(), group.begin(), group.end());
                return command;
            },
            *dir / (name + ".log"));
        if (!camera->Running()) throw std::runtime_error(name + " did not start: " + camera->Failure());
        ports[name] = camera->Port();
        cameras.push_back(std::move(camera));
    }

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ServerProcess> nginx;
    std::vector<std::unique_ptr<ServerProcess>> cameras;
    std::unique_ptr<TLSTestServer> scripted;
#endif
};

}  // namespace testsupport
