/*
 * Formats timestamps as UTC text of the form YYYY-MM-DDTHH:MM:SSZ, dropping fractions of a second.
 * It also supplies a log sink that writes each line to standard output behind such a timestamp.
 */
#include "server/event_log.h"

#include <chrono>
#include <cstdio>

namespace server {

namespace {

std::string twoDigits(unsigned value) {
    // Writes exactly two digits, the tens and the units, so 7 becomes "07".
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

}  // namespace

std::string utcText(TimePoint t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    // The time is split into the whole day and the seconds into that day. For 1 s before midnight,
    // hh_mm_ss shows 23:59:59.
    auto day = floor<days>(secs);
    year_month_day date{day};
    hh_mm_ss time{secs - day};
    return std::to_string(static_cast<int>(date.year())) + "-" +
           twoDigits(static_cast<unsigned>(date.month())) + "-" +
           twoDigits(static_cast<unsigned>(date.day())) + "T" +
           twoDigits(static_cast<unsigned>(time.hours().count())) + ":" +
           twoDigits(static_cast<unsigned>(time.minutes().count())) + ":" +
           twoDigits(static_cast<unsigned>(time.seconds().count())) + "Z";
}

EventLog stdoutLog() {
    // The timestamp and the newline are joined into one buffer before a single fwrite. The flush
    // makes each line appear at once even when stdout is a pipe.
    return [](std::string_view line) {
        std::string text = utcText(Clock::now()) + " " + std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

}  // namespace server
