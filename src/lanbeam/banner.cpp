/*
 * Builds the banner, expiry, note and guest warning lines as plain strings, and parses RFC 3339
 * times. The parser walks one cursor through the text using the helpers digits, expect, fraction
 * and zoneOffset, which advance it as they read. Any mismatch, or text left over at the end,
 * returns nullopt rather than a partial time.
 */
#include "lanbeam/banner.h"

#include <cctype>

namespace lanbeam {

namespace {

// Exactly n decimal digits at text[at...]; advances at.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t n) {
    // The length check comes first, so a text that is too short fails and leaves at where it was.
    if (at + n > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[at + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    at += n;
    return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// Digits after the decimal point as nanoseconds (beyond nine are ignored).
std::optional<std::int64_t> fraction(std::string_view text, std::size_t& at) {
    std::size_t first = at;
    std::int64_t ns = 0;
    // The first digit is worth 100000000 ns and each later digit a tenth of the one before: ".25"
    // gives 200000000 + 50000000 = 250000000. After nine digits scale reaches 0, so further digits
    // are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        ns += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
    }
    // A decimal point with no digits after it is rejected.
    if (at == first) {
        return std::nullopt;
    }
    return ns;
}

// Offset east of UTC in seconds: "Z" or "+hh:mm" / "-hh:mm".
std::optional<int> zoneOffset(std::string_view text, std::size_t& at) {
    if (expect(text, at, 'Z')) {
        return 0;
    }
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) {
        return std::nullopt;
    }
    int sign = text[at++] == '-' ? -1 : 1;
    auto hours = digits(text, at, 2);
    if (!hours || !expect(text, at, ':')) {
        return std::nullopt;
    }
    auto minutes = digits(text, at, 2);
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    // Example: "-05:30" gives -(5*3600 + 30*60) = -19800 seconds.
    return sign * (*hours * 3600 + *minutes * 60);
}

}  // namespace

std::string bannerText(std::string_view user, std::string_view tunnelURL, std::string_view target) {
    return "\n  lanbeam  online  as " + std::string(user) + "\n\n  Forwarding  " + std::string(tunnelURL) +
           "  ->  http://" + std::string(target) + "\n";
}

std::optional<WallClock::time_point> parseRFC3339(std::string_view text) {
    using namespace std::chrono;
    std::size_t at = 0;
    auto y = digits(text, at, 4);
    if (!y || !expect(text, at, '-')) return std::nullopt;
    auto mo = digits(text, at, 2);
    if (!mo || !expect(text, at, '-')) return std::nullopt;
    auto d = digits(text, at, 2);
    if (!d || !expect(text, at, 'T')) return std::nullopt;
    auto h = digits(text, at, 2);
    if (!h || !expect(text, at, ':')) return std::nullopt;
    auto mi = digits(text, at, 2);
    if (!mi || !expect(text, at, ':')) return std::nullopt;
    auto s = digits(text, at, 2);
    if (!s) return std::nullopt;
    std::int64_t ns = 0;
    if (expect(text, at, '.')) {
        auto f = fraction(text, at);
        if (!f) return std::nullopt;
        ns = *f;
    }
    auto offset = zoneOffset(text, at);
    if (!offset || at != text.size()) return std::nullopt;
    // date.ok() rejects dates such as February 30 or month 13, which the two-digit reads let
    // through.
    year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + nanoseconds(ns);
    // Subtracting the offset turns local time into UTC: 12:30+02:00 becomes 10:30 UTC.
    return time_point_cast<WallClock::duration>(local - seconds(*offset));
}

std::int64_t minutesLeft(WallClock::time_point expires, WallClock::time_point now) {
    using namespace std::chrono;
    // Integer division truncates toward zero, so the remainder carries the sign of ns and is
    // rounded on its own below.
    std::int64_t ns = duration_cast<nanoseconds>(expires - now).count();
    constexpr std::int64_t minute = 60'000'000'000;
    std::int64_t whole = ns / minute;
    std::int64_t rest = ns % minute;
    // Example: 90 s left gives whole 1 and rest 30 s, exactly half a minute, so the result is 2.
    // For -90 s, whole is -1 and rest -30 s, so the result is -2.
    if (rest >= minute / 2) {
        ++whole;
    } else if (rest <= -minute / 2) {
        --whole;
    }
    return whole;
}

std::string expiryLine(WallClock::time_point expires, std::int64_t minutes) {
    // The minute count comes from the caller rather than being computed here from expires.
    return "  Expires     " + clockTextMinutes(expires) + " (in " + std::to_string(minutes) + " min)\n";
}

std::string guestWarningText(std::string_view site) {
    return "\n  1 minute left on this guest link. Log in at " + std::string(site) + " for a permanent name.\n\n";
}

std::string noteLine(std::string_view note) {
    return "  Note        " + std::string(note) + "\n";
}

}  // namespace lanbeam
