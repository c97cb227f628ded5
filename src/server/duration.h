// Durations as people type them on the command line: 10m, 3s, 1m30s, 250ms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Parses a sequence of <number><unit> pairs (units h, m, s, ms); a bare 0 is
// allowed. Negative values and unknown units give nullopt.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest exact form: 10m, 3s, 1m30s, 250ms, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace server
