// The guest link's expiry: the time the service announces, the minutes left
// and when to warn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lanbeam {

using SystemTime = std::chrono::system_clock::time_point;

// An RFC 3339 time with a zone offset ("Z" or +hh:mm), fractional seconds
// allowed, in the years 1800 to 2200.
std::optional<SystemTime> parseRFC3339(std::string_view text);

// The time left, rounded to whole minutes (halfway away from zero).
std::int64_t minutesLeft(SystemTime expires, SystemTime now);

// Delay until the one-minute warning, when one is due: the rounded time left
// is more than one minute.
std::optional<std::chrono::nanoseconds> warningDelay(SystemTime expires, SystemTime now);

}  // namespace lanbeam
