#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The pictures of the camera server: a grey picture that shows its frame
// number in large digits, with a bar that moves from frame to frame. The same
// number always gives the same picture and the same JPEG bytes.
// Two sizes: the small pictures (320x240, a few KB as JPEG) and the large
// ones (640x480 under a fine grain, like a sensor's noise, about 94 KiB as
// JPEG: the size a real camera sends, for the benchmarks).
class CameraFrame {
public:
    enum class Size { Small, Large };

    static constexpr int width = 320;
    static constexpr int height = 240;
    static constexpr int largeWidth = 640;
    static constexpr int largeHeight = 480;

    static int widthOf(Size size) { return size == Size::Large ? largeWidth : width; }
    static int heightOf(Size size) { return size == Size::Large ? largeHeight : height; }

    // widthOf(size) * heightOf(size) grey levels, row by row.
    static std::vector<std::uint8_t> render(std::uint64_t number, Size size = Size::Small);
    // The picture as a JPEG file.
    static std::string jpeg(std::uint64_t number, Size size = Size::Small);
};
