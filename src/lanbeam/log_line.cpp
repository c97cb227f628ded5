/*
 * Builds one aligned request log line: a two-space indent, the clock, the method padded to 6, the
 * target cut or padded to 70, the status, the duration rounded to milliseconds, and an optional
 * note in parentheses. logLine supplies the current local time and prints the line to standard
 * output.
 */
#include "lanbeam/log_line.h"

#include <cstdio>

#include "lanbeam/console.h"
#include "lanbeam/duration_text.h"
#include "lanbeam/text.h"

namespace lanbeam {

namespace {

constexpr std::size_t targetWidth = 70;
constexpr std::size_t methodWidth = 6;

// Left-aligned in a field of `width` code points; never cut.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    // Padding counts code points, so multi-byte characters do not shift the columns. Text already
    // at or beyond the width gets no padding.
    for (std::size_t n = codePointCount(text); n < width; ++n) {
        out.push_back(' ');
    }
}

}  // namespace

std::string formatLogLine(const std::tm& now, std::string_view method, std::string_view target,
                          std::string_view status, std::chrono::nanoseconds duration,
                          std::string_view note) {
    std::string shortTarget(target);
    if (shortTarget.size() > targetWidth) {
        // Cut in bytes: a broken character is printed as it is.
        shortTarget.resize(targetWidth - 3);
        shortTarget += "...";
    }
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", now.tm_hour, now.tm_min, now.tm_sec);

    std::string line = "  ";
    line += clock;
    line += "  ";
    appendPadded(line, method, methodWidth);
    line += ' ';
    appendPadded(line, shortTarget, targetWidth);
    line += ' ';
    line += status;
    line += "  ";
    // The duration is rounded to whole milliseconds before it is turned into text.
    line += durationText(roundDuration(duration, std::chrono::milliseconds(1)));
    if (!note.empty()) {
        line += "  (";
        line += note;
        line += ')';
    }
    line += '\n';
    return line;
}

std::tm localTimeNow() {
    std::time_t t = std::time(nullptr);
    return *std::localtime(&t);
}

void logLine(std::string_view method, std::string_view target, std::string_view status,
             std::chrono::nanoseconds duration, std::string_view note) {
    printOut(formatLogLine(localTimeNow(), method, target, status, duration, note));
}

}  // namespace lanbeam
