// The console line written for each relayed request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lanbeam {

// The line without its line feed: time of day, method, target (cut to 70
// bytes), status, duration rounded to the millisecond, and the note in
// parentheses when there is one.
std::string formatLogLine(std::string_view clockText, std::string_view method, std::string_view target,
                          std::string_view status, std::int64_t durationNs, std::string_view note);

// Writes the line for now to standard output, in one write.
void logLine(std::string_view method, std::string_view target, std::string_view status, std::int64_t durationNs,
             std::string_view note);

}  // namespace lanbeam
