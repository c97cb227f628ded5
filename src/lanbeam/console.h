// The console: standard output for what the user asked for, standard error
// for log messages. Every line goes out in one write, so lines of concurrent
// tasks never mix.
#pragma once

#include <string>
#include <string_view>

namespace lanbeam {

// Writes the text to standard output as is, in one write.
void printOut(std::string_view text);
// Writes the text to standard error as is, in one write.
void printErr(std::string_view text);

// A log message: standard error, no prefix, a line feed added when missing.
void logMessage(std::string_view message);
// A log message, then the process ends with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// Ends the process with the status, after everything written is out.
[[noreturn]] void exitProcess(int status);

}  // namespace lanbeam
