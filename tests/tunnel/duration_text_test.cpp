#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lanbeam/duration_text.h"

namespace {

struct Case {
    std::int64_t ns;
    std::string text;
};

constexpr std::int64_t us = 1'000;
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000'000'000;
constexpr std::int64_t minute = 60 * s;
constexpr std::int64_t hour = 60 * minute;

TEST(DurationText, PrintsEveryUnitAsTheTableShows) {
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1'500, "1.5\xC2\xB5s"},
        {999'999, "999.999\xC2\xB5s"},
        {1 * ms, "1ms"},
        {1'500'000, "1.5ms"},
        {999'999'999, "999.999999ms"},
        {2 * s, "2s"},
        {1'250'000'000, "1.25s"},
        {60 * s, "1m0s"},
        {62'500'000'000, "1m2.5s"},
        {3600 * s, "1h0m0s"},
        {hour + 30 * minute + 1 * ms, "1h30m0.001s"},
        {100 * hour, "100h0m0s"},
        {-1'500'000'000, "-1.5s"},
        {1 * s + 1, "1.000000001s"},
        {12 * ms, "12ms"},
        {5'004 * ms, "5.004s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lanbeam::durationText(c.ns), c.text) << c.ns << " ns";
    }
}

TEST(DurationText, BackOffWaitsPrintWhole) {
    using namespace std::chrono_literals;
    EXPECT_EQ(lanbeam::durationText(std::chrono::nanoseconds(16s)), "16s");
    EXPECT_EQ(lanbeam::durationText(std::chrono::nanoseconds(30s)), "30s");
}

TEST(DurationText, ExtremesDoNotOverflow) {
    EXPECT_EQ(lanbeam::durationText(INT64_MAX), "2562047h47m16.854775807s");
    EXPECT_EQ(lanbeam::durationText(INT64_MIN), "-2562047h47m16.854775808s");
}

}  // namespace
