/*
 * Checks formatLogLine, which lays out one request as a fixed-column line. The line holds two
 * spaces, the time as HH:MM:SS, the method padded to six, the target padded or cut to 70 code
 * points, the status, and the duration rounded to milliseconds, plus an optional note in
 * parentheses. at sets only the hour, minute and second, and line fixes the time and status.
 */
#include <gtest/gtest.h>

#include "lanbeam/log_line.h"

namespace lanbeam {
namespace {

using namespace std::chrono;

std::tm at(int h, int m, int s) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

std::string line(std::string_view method, std::string_view target, nanoseconds d = milliseconds(12),
                 std::string_view note = "") {
    return formatLogLine(at(14, 3, 7), method, target, "200", d, note);
}

TEST(LogLine, PlainRequestFillsTheColumns) {
    auto l = formatLogLine(at(14, 3, 7), "GET", "/api/items", "200", microseconds(12'400), "");
    // 12'400 microseconds rounds to 12 ms. The ten-character target is padded with 60 spaces to
    // fill its 70 columns. The status then starts at index 90: 12 for the time block, 7 for the
    // method, 70 for the target and 1 space.
    EXPECT_EQ(l, "  14:03:07  GET    /api/items" + std::string(60, ' ') + " 200  12ms\n");
    EXPECT_EQ(l.size(), 100u);  // 99 characters and the line feed
    EXPECT_EQ(l.substr(90, 3), "200");  // column 91
}

TEST(LogLine, FailedConnectEndsWithTheNote) {
    auto l = formatLogLine(at(9, 5, 7), "POST", "/upload", "502", nanoseconds(5'004'200'000),
                           "local app not reachable");
    EXPECT_EQ(l.substr(0, 12), "  09:05:07  ");
    EXPECT_TRUE(l.ends_with(" 502  5.004s  (local app not reachable)\n")) << l;
}

TEST(LogLine, TargetWidthAndCut) {
    std::string t70(70, 'a');
    EXPECT_EQ(line("GET", t70), "  14:03:07  GET    " + t70 + " 200  12ms\n");

    std::string t71(71, 'b');
    // Past 70 code points the target keeps 67 and adds three dots, so the cut text still fills
    // exactly 70 columns.
    EXPECT_EQ(line("GET", t71), "  14:03:07  GET    " + std::string(67, 'b') + "... 200  12ms\n");

    // The cut may split a two-byte character: its first byte stays, counted as one.
    std::string t80 = std::string(66, 'c') + "\xC3\xA9" + std::string(12, 'd');
    EXPECT_EQ(line("GET", t80), "  14:03:07  GET    " + std::string(66, 'c') + "\xC3... 200  12ms\n");

    // Width counts code points, not bytes.
    EXPECT_EQ(line("GET", "/caf\xC3\xA9"), "  14:03:07  GET    /caf\xC3\xA9" + std::string(65, ' ') + " 200  12ms\n");

    EXPECT_EQ(line("GET", ""), "  14:03:07  GET    " + std::string(70, ' ') + " 200  12ms\n");
}

TEST(LogLine, LongMethodPushesTheRestRight) {
    // A method longer than six characters is not cut. It takes its own length plus one space, so
    // PROPFIND shifts every later column right by two.
    EXPECT_EQ(line("PROPFIND", "/"), "  14:03:07  PROPFIND /" + std::string(69, ' ') + " 200  12ms\n");
}

TEST(LogLine, DurationIsRoundedToMilliseconds) {
    EXPECT_TRUE(line("GET", "/", microseconds(300)).ends_with(" 200  0s\n"));
    EXPECT_TRUE(line("GET", "/", microseconds(500)).ends_with(" 200  1ms\n"));
    EXPECT_TRUE(line("GET", "/", milliseconds(1000)).ends_with(" 200  1s\n"));
}

}  // namespace
}  // namespace lanbeam
