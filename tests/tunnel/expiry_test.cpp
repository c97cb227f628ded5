/*
 * Checks expiry handling. parseRFC3339 gives an optional time point that is empty for text outside
 * a strict RFC 3339 form or outside the range the time left can be counted in. minutesLeft turns a
 * deadline and the current time into rounded minutes left, and warningDelay turns them into an
 * optional wait before a warning.
 */
#include <gtest/gtest.h>

#include "lanbeam/expiry.h"

namespace lanbeam {
namespace {

using namespace std::chrono;

TEST(Expiry, ParsesRFC3339WithOffsets) {
    auto utc = parseRFC3339("2026-12-16T10:00:00Z");
    ASSERT_TRUE(utc);
    // The offset is subtracted to reach UTC, so 11:30 at +01:30 and 05:00 at -05:00 both equal
    // 10:00Z.
    EXPECT_EQ(parseRFC3339("2026-12-16T11:30:00+01:30"), utc);
    EXPECT_EQ(parseRFC3339("2026-12-16T05:00:00-05:00"), utc);
    EXPECT_EQ(parseRFC3339("2026-12-16T10:00:00.250Z"), *utc + milliseconds(250));
    EXPECT_EQ(parseRFC3339("2024-02-29T00:00:00Z").has_value(), true);
    EXPECT_EQ(parseRFC3339("2200-12-31T23:59:59Z").has_value(), true);
    // In UTC this instant is 1799-12-31T00:01Z, which is earlier than the refused
    // 1799-12-31T23:59:59Z below. The range is therefore judged on the written date, not on the
    // instant after the offset is applied.
    EXPECT_EQ(parseRFC3339("1800-01-01T00:00:00+23:59").has_value(), true);
}

TEST(Expiry, RefusesWhatIsNotRFC3339) {
    // The refused forms include a missing T or offset, month 13, 29 February in a year that is not
    // a leap year, hour 24, a dot with no digits, an offset without a colon, trailing text and a
    // mail-style date.
    for (const char* bad : {"", "2026-12-16", "2026-12-16 10:00:00Z", "2026-12-16T10:00:00",
                            "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-16T24:00:00Z",
                            "2026-12-16T10:00:00.Z", "2026-12-16T10:00:00+0100", "2026-12-16T10:00:00Zjunk",
                            "Wed, 16 Dec 2026 10:00:00 GMT",
                            // Beyond what the time left can be counted in.
                            "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1799-12-31T23:59:59Z"}) {
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
    }
}

TEST(Expiry, MinutesLeftAndWarning) {
    // minutesLeft rounds halfway away from zero: 89 s gives 1, 90 s gives 2 and -150 s gives -3.
    // Here a warning comes only when more than one minute rounds up, and its delay is the time
    // until 60 s remain: 10 min gives 9 min and 90 s gives 30 s.
    const SystemTime now = sys_days{2026y / 12 / 16} + hours(10);
    struct {
        seconds ahead;
        std::int64_t minutes;
        std::optional<seconds> warnAfter;
    } cases[] = {
        {minutes(10), 10, minutes(9)},
        {seconds(89), 1, std::nullopt},
        {seconds(90), 2, seconds(30)},
        {seconds(-150), -3, std::nullopt},
        {seconds(0), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(minutesLeft(now + c.ahead, now), c.minutes) << c.ahead.count();
        auto warn = warningDelay(now + c.ahead, now);
        ASSERT_EQ(warn.has_value(), c.warnAfter.has_value()) << c.ahead.count();
        if (warn) {
            EXPECT_EQ(*warn, *c.warnAfter);
        }
    }
}

}  // namespace
}  // namespace lanbeam
