#include "Quantity.h"

#include <charconv>
#include <cmath>

namespace {

// Digits with at most one decimal point and at least one digit: what a
// person writes, and nothing that strtod would also take (signs, "inf",
// hexadecimal, exponents, leading spaces).
std::optional<double> Decimal(std::string_view text) {
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit || text.size() > 40) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Splits off a one-letter unit from `units`, if the text ends with one, and
// gives its factor.
double Unit(std::string_view& text, std::string_view units, const double* factors) {
    if (!text.empty()) {
        const std::size_t at = units.find(text.back());
        if (at != std::string_view::npos) {
            text.remove_suffix(1);
            return factors[at];
        }
    }
    return 1;
}

}  // namespace

std::optional<double> Quantity::Seconds(std::string_view text) {
    static const double kFactors[] = {1, 60, 3600, 86400};
    const double factor = Unit(text, "smhd", kFactors);
    const std::optional<double> number = Decimal(text);
    if (!number) return std::nullopt;
    const double seconds = *number * factor;
    if (seconds > kLongestSeconds) return std::nullopt;
    return seconds;
}

std::optional<std::uint64_t> Quantity::Bytes(std::string_view text) {
    static const double kFactors[] = {1024.0, 1024.0 * 1024, 1024.0 * 1024 * 1024};
    const double factor = Unit(text, "KMG", kFactors);
    const std::optional<double> number = Decimal(text);
    if (!number) return std::nullopt;
    const double bytes = std::floor(*number * factor);
    if (bytes > static_cast<double>(kLargestBytes)) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

std::optional<double> Quantity::Number(std::string_view text) {
    const std::optional<double> number = Decimal(text);
    if (!number || *number > kLargestNumber) return std::nullopt;
    return number;
}
