#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Durations, sizes and plain numbers as the command line and the
// configuration file write them. A duration is a number with s, m, h or d
// (bare: seconds); a size a number with K, M or G, 1024-based (bare: bytes).
// Fractions are allowed ("1.5h", "0.5G"); signs, exponents, spaces and
// other units are not, so that a typo never passes as some other amount.
class Quantity {
public:
    // The longest duration taken: ten years.
    static constexpr double kLongestSeconds = 3650.0 * 86400;
    // The largest size taken: 2^60 bytes (1024^3 G).
    static constexpr std::uint64_t kLargestBytes = std::uint64_t{1} << 60;
    // The largest plain number taken.
    static constexpr double kLargestNumber = 1e9;

    // How messages describe what is wanted.
    static constexpr const char* kDurationForm = "a duration: a number with s, m, h or d (bare: seconds)";
    static constexpr const char* kSizeForm = "a size: a number with K, M or G (bare: bytes)";
    static constexpr const char* kNumberForm = "a number";

    // Seconds; nothing when the text is not a duration or is too long.
    static std::optional<double> Seconds(std::string_view text);
    // Bytes, rounded down to a whole byte; nothing when the text is not a
    // size or is too large.
    static std::optional<std::uint64_t> Bytes(std::string_view text);
    // A plain decimal number ("25", "0.5"); nothing otherwise.
    static std::optional<double> Number(std::string_view text);
};
