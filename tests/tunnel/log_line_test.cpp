#include <string>

#include <gtest/gtest.h>

#include "lanbeam/log_line.h"

namespace {

using lanbeam::formatLogLine;

constexpr std::int64_t ms = 1'000'000;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(LogLine, PlainRequestFillsTheColumns) {
    std::string line = formatLogLine("14:03:07", "GET", "/api/items", "200", 12'400'000, "");
    EXPECT_EQ(line, "  14:03:07  GET    /api/items" + spaces(60) + " 200  12ms");
    EXPECT_EQ(line.size(), 99u);
    EXPECT_EQ(line.substr(90, 3), "200");  // column 91
}

TEST(LogLine, FailedConnectEndsWithTheNote) {
    std::string line = formatLogLine("09:05:07", "POST", "/upload", "502", 5'004'200'000, "local app not reachable");
    EXPECT_EQ(line, "  09:05:07  POST   /upload" + spaces(63) + " 502  5.004s  (local app not reachable)");
}

TEST(LogLine, TargetIsCutAfterSeventyBytes) {
    std::string seventy(70, 'a');
    EXPECT_EQ(formatLogLine("00:00:00", "GET", seventy, "200", 0, ""),
              "  00:00:00  GET    " + seventy + " 200  0s");
    std::string seventyOne(71, 'b');
    EXPECT_EQ(formatLogLine("00:00:00", "GET", seventyOne, "200", 0, ""),
              "  00:00:00  GET    " + std::string(67, 'b') + "... 200  0s");
}

TEST(LogLine, CutInsideACharacterKeepsTheLoneByteAndCountsItAsOne) {
    // Bytes 67 and 68 (1-based) form "é".
    std::string target = std::string(66, 'x') + "\xC3\xA9" + std::string(12, 'y');
    ASSERT_EQ(target.size(), 80u);
    EXPECT_EQ(formatLogLine("00:00:00", "GET", target, "200", 0, ""),
              "  00:00:00  GET    " + std::string(66, 'x') + "\xC3" + "... 200  0s");
}

TEST(LogLine, WidthCountsCodePoints) {
    EXPECT_EQ(formatLogLine("00:00:00", "GET", "/caf\xC3\xA9", "200", 0, ""),
              "  00:00:00  GET    /caf\xC3\xA9" + spaces(65) + " 200  0s");
    EXPECT_EQ(formatLogLine("00:00:00", "GET", "", "200", 0, ""), "  00:00:00  GET    " + spaces(70) + " 200  0s");
}

TEST(LogLine, LongMethodPushesTheRestRight) {
    EXPECT_EQ(formatLogLine("00:00:00", "PROPFIND", "/", "207", 0, ""),
              "  00:00:00  PROPFIND /" + spaces(69) + " 207  0s");
}

TEST(LogLine, DurationIsRoundedToTheMillisecond) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {300'000, "0s"},          {400'000, "0s"},         {500'000, "1ms"},
        {12'500'000, "13ms"},     {1'000 * ms, "1s"},      {1'234'500'000, "1.235s"},
        {61'000'400'000, "1m1s"}, {59'999'500'000, "1m0s"},
    };
    for (const auto& c : cases) {
        std::string line = formatLogLine("00:00:00", "GET", "/", "200", c.ns, "");
        EXPECT_EQ(line.substr(line.rfind("  ") + 2), c.text) << c.ns;
    }
}

}  // namespace
