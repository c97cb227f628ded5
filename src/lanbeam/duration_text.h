// The one way the program prints a span of time: 0s, 12ms, 1.5s, 1m2.5s.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lanbeam {

// Below a second one unit (ns, µs or ms); from a second on hours, minutes
// and seconds, largest first. Fractions are exact, without trailing zeros.
std::string durationText(std::int64_t nanoseconds);

inline std::string durationText(std::chrono::nanoseconds d) { return durationText(d.count()); }

}  // namespace lanbeam
