#pragma once

#include "CameraAuth.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CameraPictureCache.h"
#include "CameraSendLog.h"

class CameraConnection;
class CameraTLS;

// What a CameraServer serves; the command line of camera_server fills it.
struct CameraServerOptions {
    std::string host = "127.0.0.1";
    int port = 8088;                                // 0: any free port
    double fps = 25;                                // pictures per second; 0: no pauses
    std::uint64_t frames = 0;                       // pictures per stream; 0: endless
    std::uint64_t blobSize = 256ull * 1024 * 1024;  // body size of GET /blob
    std::uint64_t parts = 1000;                     // part count of GET /parts
    std::uint64_t partSize = 100 * 1024;            // part size of GET /parts
    bool stamp = false;                             // parts and snapshots carry their send time
    bool large = false;                             // the large pictures (CameraFrame::Size::Large)
    std::uint64_t repeat = 0;                       // the camera shows pictures 0..repeat-1 over and
                                                    // over, made before it listens; 0: all differ

    // How the bodies go on the wire (partLength and the boundary forms concern
    // the multipart ones, the camera and /parts, only).
    bool chunked = false;         // in chunked transfer coding, chunks cut across parts
    bool partLength = true;       // part headers carry Content-Length
    bool quotedBoundary = false;  // the parameter written boundary="..."
    bool boundaryDashes = false;  // the parameter begins with the delimiter's "--"
    bool emptyParts = false;      // an empty part (a header, no bytes) between two parts
    bool firstDelimiter = true;   // false: the body starts with the first part's header

    // Credentials asked before anything is served.
    CameraAuth::Scheme auth = CameraAuth::Scheme::None;
    std::string user;
    std::string password;
    bool authClose = false;  // close the connection after a 401
    bool authStale = false;  // answer the first correct Digest answer as stale

    // TLS: every connection speaks it when a certificate (PEM, the chain
    // from the server's own) and its key are given.
    std::string tlsCertificate;
    std::string tlsKey;

    // A file that gets one line per part sent (CameraSendLog); empty: none.
    std::string sendLogFile;
};

// A small HTTP/1.1 server on one address, one thread per client, one
// response per connection (after any number of 401 answers on it):
//   GET /blob   a body of blobSize bytes (byte k is k % 251), framed by its
//               Content-Length, or chunked with `chunked`
//   GET /parts  a multipart/x-mixed-replace body of `parts` parts of partSize
//               bytes each (the same pattern), sent without pauses, then the
//               close delimiter and the end of the connection
//   GET /snapshot.jpg
//               one picture as a plain image/jpeg response, framed by its
//               Content-Length (chunked with `chunked`), then the end of the
//               connection: the camera's next picture, counted over the
//               server's snapshots (CameraFrame 0, 1, 2, ..., or k % repeat),
//               so two snapshots in a row differ (unless `repeat` is 1);
//               `frames`, `fps` and the multipart forms do not concern it
//   GET other   the camera: an endless multipart/x-mixed-replace stream of
//               JPEG pictures (CameraFrame 0, 1, 2, ...) at `fps`, or `frames`
//               pictures, the close delimiter and the end of the connection;
//               with `repeat`, picture k is picture k % repeat
// Every part header is the delimiter line "--" boundary, Content-Type and
// (unless partLength is off) Content-Length; every part's bytes are followed
// by "\r\n". The delimiter lines are the same in every form: with
// boundaryDashes the Content-Type parameter is "--" boundary, as some cameras
// send it, so a client must not put "--" in front of it again. With
// emptyParts an empty part (a part header, with Content-Length: 0 unless
// partLength is off, and no bytes) goes between every two parts, as cameras
// send while they have no new picture.
// Without firstDelimiter the parts are written as some camera libraries do:
// the body starts straight with the first part's header fields, and each
// part's bytes are followed by "\r\n" and the delimiter line (the close
// delimiter after the last part); the bytes are those of the usual form
// without its first delimiter line.
//
// With a certificate and key (tlsCertificate, tlsKey), every connection
// speaks TLS, and a finite response ends with close_notify.
// With authentication, a request without valid credentials is answered
// "401 Unauthorized" with WWW-Authenticate and a small body of known length;
// the connection stays open for the retried request unless authClose.
// With `stamp`, every part header of a multipart body (the camera's and
// those of /parts, empty parts included) and the header of a snapshot end
// with "X-Sent-Monotonic-Us: " and the time the part was handed to the
// system, in microseconds of the system's monotonic clock (CLOCK_MONOTONIC),
// which every process on the machine shares: benchmarks measure delays by
// it. The parts of /parts go out in batches, each part stamped with its
// batch's time.
// With a send log (sendLogFile), each part (or snapshot) that went out whole
// gets a line there with the same times (CameraSendLog): the connection's
// number in accept order (every accepted connection counts, also one that
// only got 401 answers) and the part's number on it.
class CameraServer {
public:
    static const char* const boundary;

    explicit CameraServer(const CameraServerOptions& options);
    ~CameraServer();
    CameraServer(const CameraServer&) = delete;
    CameraServer& operator=(const CameraServer&) = delete;

    // Makes the pictures that repeat, then binds and listens; returns the
    // port. Throws std::runtime_error.
    int listen();
    // Accepts clients until the process ends.
    void run();

    // One part of a multipart body as it goes on the wire, its "\r\n" included.
    // extraHeaders: header lines, each with its "\r\n", after the others.
    // last: no part follows (without firstDelimiter the last part carries
    // the close delimiter).
    std::string part(const std::string& contentType, const std::string& bytes,
                     const std::string& extraHeaders = "", bool last = false) const;

private:
    void serve(CameraConnection& client);
    void serveCamera(CameraConnection& client) const;
    void serveBlob(CameraConnection& client) const;
    void serveParts(CameraConnection& client) const;
    void serveSnapshot(CameraConnection& client) const;
    using SendTime = CameraSendLog::Time;
    // With `stamp`, the header line that carries a send time; otherwise
    // nothing.
    std::string stampField(const SendTime& sent) const;
    // Counts `count` parts that went out on `client` together at `sent`, and
    // writes their lines to the send log.
    void partsSent(CameraConnection& client, std::uint64_t count, const SendTime& sent) const;
    // Camera picture `number` (picture number % repeat with `repeat`).
    std::shared_ptr<const std::string> picture(std::uint64_t number) const;
    std::string multipartHeader() const;
    // What follows the last part: the close delimiter, unless the last part
    // carries it.
    std::string ending() const;

    CameraServerOptions options;
    CameraAuth auth;
    int listener = -1;
    std::unique_ptr<CameraTLS> tls;          // null: plain TCP
    std::unique_ptr<CameraSendLog> sendLog;  // null: no send log
    mutable CameraPictureCache pictures;     // shared by the client threads; locks itself
    mutable std::atomic<std::uint64_t> snapshots{0};  // the number of the next snapshot's picture
};
