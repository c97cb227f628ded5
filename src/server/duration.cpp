/*
 * Converts durations written as <number><unit> pairs to nanoseconds and back. Arithmetic is in
 * int64, and any overflow yields nullopt rather than a wrapped value.
 */
#include "server/duration.h"

#include <cstdint>
#include <limits>

namespace server {

namespace {

using std::chrono::nanoseconds;

// The unit at the start of text and its length in nanoseconds.
std::optional<std::pair<std::size_t, std::int64_t>> unitAt(std::string_view text) {
    // "ms" is tested before 'm'. Otherwise "250ms" would read 250 minutes, then find "s" with no
    // digits and fail.
    if (text.starts_with("ms")) {
        return std::pair<std::size_t, std::int64_t>{2, 1'000'000};
    }
    switch (text.empty() ? '\0' : text.front()) {
    case 'h': return std::pair<std::size_t, std::int64_t>{1, 3'600'000'000'000};
    case 'm': return std::pair<std::size_t, std::int64_t>{1, 60'000'000'000};
    case 's': return std::pair<std::size_t, std::int64_t>{1, 1'000'000'000};
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<nanoseconds> parseDuration(std::string_view text) {
    if (text == "0") {
        return nanoseconds{0};
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    while (!text.empty()) {
        std::int64_t number = 0;
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            // Before a digit is added, number must be at most (limit - 9) / 10, so number * 10 + 9
            // cannot exceed int64. This bound stops a few values just below the maximum too.
            if (number > (limit - 9) / 10) {
                return std::nullopt;
            }
            number = number * 10 + (text[digits] - '0');
            ++digits;
        }
        // A unit with no digits before it, such as "ms" alone or "1h m", fails. A leading '-' also
        // fails here, so negative values are rejected.
        if (digits == 0) {
            return std::nullopt;
        }
        text.remove_prefix(digits);
        auto unit = unitAt(text);
        if (!unit) {
            return std::nullopt;
        }
        text.remove_prefix(unit->first);
        // This checks that number * unit fits in what remains below the limit before adding. For
        // example, "1m30s" sums 60e9 and 30e9 to 90e9 ns.
        if (number > (limit - total) / unit->second) {
            return std::nullopt;
        }
        total += number * unit->second;
    }
    return nanoseconds{total};
}

std::string formatDuration(nanoseconds d) {
    std::int64_t ns = d.count();
    if (ns == 0) {
        return "0s";
    }
    std::string out = ns < 0 ? "-" : "";
    // The magnitude is computed in unsigned arithmetic, so the most negative int64 does not
    // overflow when its sign is removed.
    std::uint64_t left = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    const std::pair<const char*, std::uint64_t> units[] = {
        {"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000},
        {"ms", 1'000'000}, {"us", 1'000}, {"ns", 1}};
    // Units are emitted from largest to smallest, skipping zeros. For 90e9 ns this gives "1m",
    // then "30s". Microsecond and nanosecond units can appear here even though the parser does not
    // accept them.
    for (const auto& [name, size] : units) {
        if (left >= size) {
            out += std::to_string(left / size) + name;
            left %= size;
        }
    }
    return out;
}

}  // namespace server
