#include "lanbeam/duration_text.h"

namespace lanbeam {

namespace {

constexpr std::uint64_t microsecond = 1000;
constexpr std::uint64_t millisecond = 1000 * microsecond;
constexpr std::uint64_t second = 1000 * millisecond;
constexpr std::uint64_t minute = 60 * second;
constexpr std::uint64_t hour = 60 * minute;

// value / unit with up to `digits` exact fraction digits, trailing zeros dropped.
std::string withFraction(std::uint64_t value, std::uint64_t unit, int digits) {
    std::string text = std::to_string(value / unit);
    std::string fraction;
    std::uint64_t rest = value % unit;
    for (int i = 0; i < digits; ++i) {
        unit /= 10;
        fraction += static_cast<char>('0' + rest / unit);
        rest %= unit;
    }
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += "." + fraction;
    }
    return text;
}

std::string unsignedText(std::uint64_t d) {
    if (d < microsecond) {
        return std::to_string(d) + "ns";
    }
    if (d < millisecond) {
        return withFraction(d, microsecond, 3) + "\xC2\xB5s";
    }
    if (d < second) {
        return withFraction(d, millisecond, 6) + "ms";
    }
    std::string text;
    if (d >= hour) {
        text += std::to_string(d / hour) + "h";
    }
    if (d >= minute) {
        text += std::to_string(d % hour / minute) + "m";
    }
    return text + withFraction(d % minute, second, 9) + "s";
}

}  // namespace

std::string durationText(std::int64_t nanoseconds) {
    if (nanoseconds == 0) {
        return "0s";
    }
    if (nanoseconds < 0) {
        // Negating in unsigned arithmetic keeps the most negative value exact.
        return "-" + unsignedText(0 - static_cast<std::uint64_t>(nanoseconds));
    }
    return unsignedText(static_cast<std::uint64_t>(nanoseconds));
}

}  // namespace lanbeam
