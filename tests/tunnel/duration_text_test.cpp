/*
 * Checks durationText, which writes a signed nanosecond count as compact unit text, and
 * roundDuration, which rounds a chrono duration to a multiple of a step. The cases fix the unit
 * chosen for each size, trailing-zero trimming, the minus sign, both int64 extremes, and halfway
 * rounding that moves negative values away from zero.
 */
#include <gtest/gtest.h>

#include "lanbeam/duration_text.h"

namespace lanbeam {
namespace {

using namespace std::chrono;

struct DurationCase {
    std::int64_t ns;
    const char* text;
};

TEST(DurationText, MatchesEveryExample) {
    // Below one second the largest unit that fits is used, with a trimmed fraction. From a minute
    // on, hours and minutes are whole and only the seconds keep a fraction. Zero parts stay once a
    // larger unit appears, as in 1h0m0s.
    const DurationCase cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {1'500, "1.5\xC2\xB5s"},
        {999'999, "999.999\xC2\xB5s"},
        {1'000'000, "1ms"},
        {1'500'000, "1.5ms"},
        {999'999'999, "999.999999ms"},
        {2'000'000'000, "2s"},
        {1'250'000'000, "1.25s"},
        {60'000'000'000, "1m0s"},
        {62'500'000'000, "1m2.5s"},
        {3'600'000'000'000, "1h0m0s"},
        {(3600LL + 1800) * 1'000'000'000 + 1'000'000, "1h30m0.001s"},
        {100LL * 3'600'000'000'000, "100h0m0s"},
        {-1'500'000'000, "-1.5s"},
        {30'000'000'000, "30s"},
        {INT64_MIN, "-2562047h47m16.854775808s"},
        {INT64_MAX, "2562047h47m16.854775807s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(c.ns), c.text) << c.ns;
    }
}

// Half a millisecond rounds up. 1'234'500'000 ns becomes 1'235 ms and prints as 1.235s, and
// 59'999'500'000 ns reaches a full minute and prints as 1m0s.
TEST(DurationText, RoundsToMillisecondsHalfUp) {
    struct {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {300'000, "0s"},           {400'000, "0s"},          {500'000, "1ms"},
        {12'500'000, "13ms"},      {1'000'000'000, "1s"},    {1'234'500'000, "1.235s"},
        {61'000'400'000, "1m1s"},  {59'999'500'000, "1m0s"}, {5'004'200'000, "5.004s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(roundDuration(nanoseconds(c.ns), milliseconds(1))), c.text) << c.ns;
    }
}

// -90 s lies exactly between -1 and -2 minutes and rounds to -2, mirroring +90 s, while -89 s
// falls short of halfway.
TEST(DurationText, RoundsHalfwayAwayFromZeroForNegatives) {
    EXPECT_EQ(roundDuration(-seconds(90), minutes(1)), -minutes(2));
    EXPECT_EQ(roundDuration(-seconds(89), minutes(1)), -minutes(1));
    EXPECT_EQ(roundDuration(seconds(90), minutes(1)), minutes(2));
}

}  // namespace
}  // namespace lanbeam
