#include "CameraFrame.h"

#include "JpegEncoder.h"

#include <algorithm>

namespace {

// A 5x7 font for the digits 0-9: one byte per row, bit 4 is the left column.
const std::uint8_t digitFont[10][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e},  // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e},  // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f},  // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e},  // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02},  // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e},  // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e},  // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e},  // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c},  // 9
};

void fill(std::vector<std::uint8_t>& pixels, int width, int height, int x0, int y0, int w, int h, std::uint8_t grey) {
    const int x1 = std::min(x0 + w, width);
    const int y1 = std::min(y0 + h, height);
    for (int y = std::max(y0, 0); y < y1; ++y)
        for (int x = std::max(x0, 0); x < x1; ++x) pixels[static_cast<std::size_t>(y) * width + x] = grey;
}

// A fine grain of up to +-26 grey levels, the same for the same number and
// pixel: it makes the large pictures as costly to compress as a camera's.
void addGrain(std::vector<std::uint8_t>& pixels, std::uint64_t number) {
    constexpr int amplitude = 26;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        std::uint64_t h = (number * 0x9E3779B97F4A7C15ull) ^ (i * 0xBF58476D1CE4E5B9ull);
        h ^= h >> 31;
        h *= 0x94D049BB133111EBull;
        h ^= h >> 29;
        const int grey = pixels[i] + static_cast<int>(h % (2 * amplitude + 1)) - amplitude;
        pixels[i] = static_cast<std::uint8_t>(std::clamp(grey, 0, 255));
    }
}

}  // namespace

std::vector<std::uint8_t> CameraFrame::render(std::uint64_t number, Size size) {
    const int width = widthOf(size);
    const int height = heightOf(size);
    // The large picture is the small one drawn twice as large.
    const int unit = width / CameraFrame::width;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
    auto draw = [&](int x0, int y0, int w, int h, std::uint8_t grey) { fill(pixels, width, height, x0, y0, w, h, grey); };
    // Dark background with a soft vertical gradient.
    for (int y = 0; y < height; ++y) draw(0, y, width, 1, static_cast<std::uint8_t>(40 + y * 40 / height));

    // A bar that walks along the bottom edge, one step per frame, so that a
    // viewer sees the stream move even where the digits stay alike.
    const int steps = 25;
    const int margin = 10 * unit;
    const int barWidth = (width - 2 * margin) / steps;
    draw(margin, height - 24 * unit, width - 2 * margin, 14 * unit, 70);
    draw(margin + static_cast<int>(number % steps) * barWidth, height - 24 * unit, barWidth, 14 * unit, 230);

    const std::string digits = std::to_string(number);
    const int count = static_cast<int>(digits.size());
    // Each digit cell is 6 font columns wide (5 and a gap); shrink long numbers.
    const int scale = std::max(1, std::min(8 * unit, (width - 2 * margin) / (count * 6)));
    const int textWidth = (count * 6 - 1) * scale;
    const int left = (width - textWidth) / 2;
    const int top = (height - 24 * unit - 7 * scale) / 2;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* glyph = digitFont[digits[i] - '0'];
        for (int row = 0; row < 7; ++row)
            for (int column = 0; column < 5; ++column)
                if (glyph[row] & (0x10 >> column))
                    draw(left + (i * 6 + column) * scale, top + row * scale, scale, scale, 245);
    }
    if (size == Size::Large) addGrain(pixels, number);
    return pixels;
}

std::string CameraFrame::jpeg(std::uint64_t number, Size size) {
    static const JpegEncoder encoder(80);
    return encoder.encodeGray(render(number, size), widthOf(size), heightOf(size));
}
