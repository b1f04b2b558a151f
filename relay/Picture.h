#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// One picture of a camera as every viewer gets it: its bytes, taken from the
// camera once, and the part header that goes before them in a stream. A
// picture never changes once made and is shared (std::shared_ptr) by the
// camera and by every viewer still sending it, so that a picture is never
// copied per viewer.
class Picture {
public:
    using Clock = std::chrono::steady_clock;

    // The boundary of the relay's multipart streams.
    static const char* const kBoundary;

    // contentType: the camera's; anything that could not stand as a header
    // value (empty, too long, control characters) becomes image/jpeg.
    // stamp: the camera's X-Sent-Monotonic-Us value, passed on when it is a
    // plain number; empty: none.
    static std::shared_ptr<const Picture> Make(std::string bytes, const std::string& contentType,
                                               const std::string& stamp, std::uint64_t seq);

    // The value of the stamp header in a part's header block ("" if none).
    static std::string StampOf(const char* headers);

    const std::string& Bytes() const { return bytes; }
    const std::string& ContentType() const { return contentType; }
    // "--boundary", Content-Type, Content-Length, the stamp when there is
    // one, and the empty line; the bytes follow, then "\r\n".
    const std::string& PartHeader() const { return partHeader; }
    const std::string& Stamp() const { return stamp; }
    std::uint64_t Seq() const { return seq; }
    Clock::time_point Arrived() const { return arrived; }

    Picture(std::string bytes, std::string contentType, std::string stamp, std::uint64_t seq);

private:
    std::string bytes;
    std::string contentType;
    std::string stamp;
    std::string partHeader;
    std::uint64_t seq;
    Clock::time_point arrived;
};

using PicturePtr = std::shared_ptr<const Picture>;
