// The console line for one relayed request.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace lanbeam {

// Builds the line (with its line feed) for the time of day `now`.
std::string formatLogLine(const std::tm& now, std::string_view method, std::string_view target,
                          std::string_view status, std::chrono::nanoseconds duration,
                          std::string_view note);

// Writes the line for the current local time to standard output in one write.
void logLine(std::string_view method, std::string_view target, std::string_view status,
             std::chrono::nanoseconds duration, std::string_view note);

// Local time of day; the program runs on one thread, so std::localtime's
// shared buffer is safe to use.
std::tm localTimeNow();

}  // namespace lanbeam
