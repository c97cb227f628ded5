// Wall-clock times as the user's computer shows them (local time zone).
#pragma once

#include <chrono>
#include <string>

namespace lanbeam {

using WallClock = std::chrono::system_clock;

// "15:04:05"
std::string clockTextSeconds(WallClock::time_point t);
// "15:04"
std::string clockTextMinutes(WallClock::time_point t);

}  // namespace lanbeam
