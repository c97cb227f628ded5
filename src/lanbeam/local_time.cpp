/*
 * Formats a time point as a wall-clock time in the local time zone. Both formatters go through
 * localParts, which uses the reentrant local-time call of each platform.
 */
#include "lanbeam/local_time.h"

#include <cstdio>
#include <ctime>

namespace lanbeam {

namespace {

std::tm localParts(WallClock::time_point t) {
    std::time_t seconds = WallClock::to_time_t(t);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    return parts;
}

}  // namespace

std::string clockTextSeconds(WallClock::time_point t) {
    std::tm p = localParts(t);
    char text[16];
    // Every field is two digits, so the 16-byte buffer holds "HH:MM:SS" and its NUL with room to
    // spare.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", p.tm_hour, p.tm_min, p.tm_sec);
    return text;
}

std::string clockTextMinutes(WallClock::time_point t) {
    std::tm p = localParts(t);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", p.tm_hour, p.tm_min);
    return text;
}

}  // namespace lanbeam
