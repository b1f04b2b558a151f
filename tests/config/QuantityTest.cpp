// Durations, sizes and numbers as people write them, and the near misses
// that must not pass as some other amount.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Quantity.h"

namespace {

// Seconds takes an unsigned decimal, possibly with a fraction (".5" works, "." alone does not),
// and at most one lowercase unit s, m, h or d, bare meaning seconds; it refuses signs, exponents,
// spaces, hex, inf and other units, and caps at 3650d, 315360000 seconds.
TEST(QuantityTest, Durations) {
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"90", 90},
        {"1.5s", 1.5},
        {"10m", 600},
        {"36h", 129600},
        {"7d", 604800},
        {"0.25", 0.25},
        {".5m", 30},
        {"3650d", 315360000},
        {"0", 0},
        {"3651d", std::nullopt},
        {"", std::nullopt},
        {"m", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1e3", std::nullopt},
        {"5 m", std::nullopt},
        {" 5", std::nullopt},
        {"5M", std::nullopt},
        {"5ms", std::nullopt},
        {"1.2.3", std::nullopt},
        {"inf", std::nullopt},
        {"0x10", std::nullopt},
        {".", std::nullopt},
        {"5w", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Quantity::Seconds(c.text), c.seconds) << c.text;
}

// K, M and G are uppercase only and multiply by 1024, 1024² and 1024³; a fraction is rounded down
// to whole bytes, e.g. 0.5K is 512, and 1073741824G, 2^60 bytes, is the largest accepted.
TEST(QuantityTest, SizesAre1024Based) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"500", 500},
        {"64K", 65536},
        {"1.5M", 1572864},
        {"50G", 53687091200},
        {"0.5K", 512},
        {"1.0001", 1},  // whole bytes, rounded down
        {"1073741824G", std::uint64_t{1} << 60},
        {"1073741825G", std::nullopt},
        {"50g", std::nullopt},
        {"50GB", std::nullopt},
        {"50T", std::nullopt},
        {"-1", std::nullopt},
        {"G", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Quantity::Bytes(c.text), c.bytes) << c.text;
}

// Number takes a plain decimal with no unit and no exponent; 2000000000 is beyond its range.
TEST(QuantityTest, PlainNumbers) {
    EXPECT_EQ(Quantity::Number("25"), 25);
    EXPECT_EQ(Quantity::Number("0.5"), 0.5);
    EXPECT_EQ(Quantity::Number("2s"), std::nullopt);
    EXPECT_EQ(Quantity::Number("1e2"), std::nullopt);
    EXPECT_EQ(Quantity::Number("2000000000"), std::nullopt);
}

}  // namespace
