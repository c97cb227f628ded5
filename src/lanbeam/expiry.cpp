/*
 * Parses the expiry time the service sends, then derives the whole minutes left and the delay
 * until a one-minute warning. parseRFC3339 reads the fields in order with a cursor moved by digits
 * and expect, and checks ranges before building the time. minutesLeft rounds through
 * roundDuration, and warningDelay uses that same count, so a warning is scheduled only when the
 * shown count exceeds one.
 */
#include "lanbeam/expiry.h"

#include "lanbeam/duration_text.h"

namespace lanbeam {

namespace {

// Reads exactly n digits at pos.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
    if (pos + n > s.size()) {
        return std::nullopt;
    }
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

constexpr int minYear = 1800;
constexpr int maxYear = 2200;

// Gregorian leap rule: 2000 is a leap year, 1900 is not. m must be 1 to 12 because it indexes
// days.
int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

std::optional<SystemTime> parseRFC3339(std::string_view s) {
    using namespace std::chrono;
    std::size_t pos = 0;
    auto year = digits(s, pos, 4);
    if (!year || !expect(s, pos, '-')) return std::nullopt;
    auto month = digits(s, pos, 2);
    if (!month || !expect(s, pos, '-')) return std::nullopt;
    auto day = digits(s, pos, 2);
    // Lowercase t is accepted as the separator, as lowercase z is for the zone.
    if (!day || !(expect(s, pos, 'T') || expect(s, pos, 't'))) return std::nullopt;
    auto hour = digits(s, pos, 2);
    if (!hour || !expect(s, pos, ':')) return std::nullopt;
    auto minute = digits(s, pos, 2);
    if (!minute || !expect(s, pos, ':')) return std::nullopt;
    auto second = digits(s, pos, 2);
    if (!second) return std::nullopt;
    // The month checks come before daysInMonth in this expression, so it is called only with a
    // valid month.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Times are counted in 64-bit nanoseconds (about 292 years either way):
    // a year far from now, sent by a faulty service, would overflow the
    // time left; it counts as not parsing.
    if (*year < minYear || *year > maxYear) {
        return std::nullopt;
    }
    nanoseconds frac{0};
    if (expect(s, pos, '.')) {
        std::int64_t scale = 100'000'000;
        std::size_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Each digit is worth a tenth of the previous one, and scale reaches 0 after nine
            // digits, so extra digits are read but add nothing: ".5" adds 500000000 ns.
            frac += nanoseconds((s[pos] - '0') * scale);
            scale /= 10;
            ++pos;
            ++n;
        }
        if (n == 0) return std::nullopt;
    }
    minutes offset{0};
    // Z or z means UTC, so the offset stays zero.
    if (expect(s, pos, 'Z') || expect(s, pos, 'z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(s, pos, 2);
        if (!oh || !expect(s, pos, ':')) return std::nullopt;
        auto om = digits(s, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // Example: "+02:00" gives 120 minutes; subtracting it below turns 12:00+02:00 into 10:00
        // UTC.
        offset = minutes(sign * (*oh * 60 + *om));
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    sys_days date = year_month_day{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
    auto t = date + hours(*hour) + minutes(*minute) + seconds(*second) + frac - offset;
    return time_point_cast<SystemTime::duration>(t);
}

std::int64_t minutesLeft(SystemTime expires, SystemTime now) {
    using namespace std::chrono;
    // Example: 2 min 30 s left rounds to 3, and 2 min 29 s rounds to 2.
    auto left = roundDuration(duration_cast<nanoseconds>(expires - now), minutes(1));
    return duration_cast<minutes>(left).count();
}

std::optional<std::chrono::nanoseconds> warningDelay(SystemTime expires, SystemTime now) {
    using namespace std::chrono;
    // When the rounded count is one or less, including times already past, no warning is due.
    if (minutesLeft(expires, now) <= 1) {
        return std::nullopt;
    }
    // The warning fires one minute before the expiry.
    return duration_cast<nanoseconds>(expires - minutes(1) - now);
}

}  // namespace lanbeam
