// Quoting, Unicode white space, lower-casing and the decimal rule.
#include <gtest/gtest.h>

#include <limits>

#include "lanbeam/text.h"

namespace lanbeam {
namespace {

// Input and expected output for a function of one string.
struct TextCase {
    std::string in;
    std::string want;
};

TEST(Quote, EscapesExactlyWhatIsNotPrintable) {
    const TextCase cases[] = {
        {"", R"("")"},
        {"abc 123", R"("abc 123")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1b\x1f\x7f", 4), R"("\x00\x1b\x1f\x7f")"},
        {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},  // héllo 世界
        {"e\xcc\x81", "\"e\xcc\x81\""},                      // combining mark stays
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},        // emoji (symbol) stays
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                // a real U+FFFD stays
        {"\xc2\xa0", R"("\u00a0")"},                         // no-break space
        {"\xc2\x85", R"("\u0085")"},                         // C1 control
        {"\xe2\x80\x8b", R"("\u200b")"},                     // format character
        {"\xe2\x80\xa8", R"("\u2028")"},                     // line separator
        {"\xe3\x80\x80", R"("\u3000")"},                     // ideographic space
        {"\xee\x80\x80", R"("\ue000")"},                     // private use
        {"\xcd\xb8", R"("\u0378")"},                         // unassigned
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},             // unassigned plane 16
        {"\xff", R"("\xff")"},
        {"a\xe2\x82", R"("a\xe2\x82")"},                     // cut-off sequence: each byte
        {"\xe2\x82" "A", R"("\xe2\x82A")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},               // encoded surrogate
        {"\xc0\xaf", R"("\xc0\xaf")"},                       // overlong
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},       // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        // Only the input length is printed, since the raw bytes would garble the failure message.
        EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << c.in.size();
    }
}

// Bytes that are not valid UTF-8 are never trimmed, so trimming stops at them: " \xff " loses only
// its spaces.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const TextCase cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},           // U+00A0, U+3000
        {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+0085, U+2028, U+2029
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},        // zero-width space is no white space
        {"\xff x \xff", "\xff x \xff"},            // invalid bytes are kept
        {" \xff ", "\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
    }
}

// fields splits on the same white space as trimSpace, including multi-byte spaces. Empty or
// all-space input yields no fields, and a run of separators never yields an empty field.
TEST(Fields, SplitsAtRunsOfWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(fields(""), V{});
    EXPECT_EQ(fields(" \t "), V{});
    EXPECT_EQ(fields("one"), V{"one"});
    EXPECT_EQ(fields("  a  b\tc\xc2\xa0" "d\n"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(fields("x\xe3\x80\x80\xe3\x80\x80y"), (V{"x", "y"}));
}

TEST(ToLower, AppliesTheUnicodeLowerCaseMapping) {
    const TextCase cases[] = {
        {"MyApp-42", "myapp-42"},
        {"already", "already"},
        {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},  // ÀÉÎ -> àéî
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ -> σασ (no final-sigma rule)
        {"\xe2\x84\xaa", "k"},                                     // Kelvin sign
        {"\xc4\xb0", "i"},                                         // dotted capital I
        {"\xff" "AB", "\xff" "ab"},                                // invalid byte kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toLower(c.in), c.want) << quote(c.in);
    }
}

// Each valid sequence counts once, and each invalid or cut-off byte counts alone. "a" followed by
// two bytes of a cut-off sequence counts 3.
TEST(CodePointCount, CountsEachInvalidByteAsOne) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0}, {"abc", 3}, {"\xc3\xa9", 1}, {"\xe4\xb8\x96\xe7\x95\x8c", 2},
        {"\xf0\x9f\x98\x80", 1}, {"\xff\xfe", 2}, {"a\xe2\x82", 3},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(codePointCount(in), want) << quote(in);
    }
}

// Only one optional sign followed by ASCII digits is accepted, with leading zeros allowed. The
// int64 limit is exact: "9223372036854775808" is refused, yet "-9223372036854775808" gives min.
TEST(ParseDecimal, AcceptsSignAndDigitsWithinInt64) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0", 0}, {"3000", 3000}, {"+3000", 3000}, {"-5", -5}, {"080", 80}, {"-0", 0},
        {"9223372036854775807", max}, {"-9223372036854775808", min},
        {"+0009223372036854775807", max},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"++1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1_000", std::nullopt},
        {"0x10", std::nullopt}, {"1e3", std::nullopt}, {"\xef\xbc\x91", std::nullopt},  // fullwidth 1
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(parseDecimal(in), want) << quote(in);
    }
}

}  // namespace
}  // namespace lanbeam
