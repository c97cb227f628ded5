// The one way the program prints a span of time: 0s, 12ms, 1.5s, 1m2.5s.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lanbeam {

std::string durationText(std::int64_t nanoseconds);

inline std::string durationText(std::chrono::nanoseconds d) { return durationText(d.count()); }

// Rounds to a multiple of unit; halfway values round away from zero.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

}  // namespace lanbeam
