// What the user sees when a tunnel comes up: the banner, the expiry line,
// the note, and the guest warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lanbeam/local_time.h"

namespace lanbeam {

std::string bannerText(std::string_view user, std::string_view tunnelURL, std::string_view target);

// An RFC 3339 time with a zone offset ("2024-05-01T12:30:00.5+02:00"); nullopt when it does not parse.
std::optional<WallClock::time_point> parseRFC3339(std::string_view text);

// Whole minutes from now to the expiry; half a minute rounds away from zero.
std::int64_t minutesLeft(WallClock::time_point expires, WallClock::time_point now);

// "  Expires     15:04 (in 10 min)\n", the time in the local zone.
std::string expiryLine(WallClock::time_point expires, std::int64_t minutes);

std::string guestWarningText(std::string_view site);

// "  Note        ...\n"
std::string noteLine(std::string_view note);

}  // namespace lanbeam
