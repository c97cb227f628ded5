// Lenient reading and exact writing of the settings file.
#include <gtest/gtest.h>

#include "lanbeam/settings_json.h"
#include "lanbeam/text.h"

namespace lanbeam {
namespace {

// The JSON text, the server and token it should yield, and whether decodeConfig should call the
// decoding clean.
struct DecodeCase {
    std::string json;
    std::string server;
    std::string token;
    bool clean;
};

// Nested empty arrays; depth 2 gives "[[]]".
std::string deepArray(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Keys match after Unicode case folding, a later duplicate key wins, and unknown keys and nulls
// are skipped. A value of the wrong type drops only that field but marks the result unclean.
// Malformed text, trailing data or a top level that is not an object gives empty settings and
// unclean, while a top-level null is clean.
TEST(DecodeConfig, ReadsLenientlyAndTellsWhetherDecodingWasClean) {
    const DecodeCase cases[] = {
        {R"({"server":"s","token":"t"})", "s", "t", true},
        {"\n {\"token\" : \"t\"}\n", "", "t", true},
        {R"({"TOKEN":"t","Server":"s"})", "s", "t", true},
        {"{\"to\xe2\x84\xaa" "en\":\"t\"}", "", "t", true},   // KELVIN SIGN folds to k
        {"{\"\xc5\xbf" "erver\":\"s\"}", "s", "", true},      // LATIN SMALL LONG S folds to s
        {R"({"server":5,"token":"T"})", "", "T", false},
        {R"({"server":"s","token":true})", "s", "", false},
        {R"({"token":{"a":"b"}})", "", "", false},
        {R"({"server":null,"token":null})", "", "", true},
        {R"({"other":[1,{"x":null}],"token":"t"})", "", "t", true},
        {R"({"x":)" + deepArray(40) + R"(,"token":"t"})", "", "t", true},
        {R"({"token":"a","token":"b"})", "", "b", true},
        {R"({"token":"\u003c\u0026\n"})", "", "<&\n", true},
        {"{\"token\":\"a\xff" "b\"}", "", "a\xff" "b", true},
        {"null", "", "", true},
        {"", "", "", false},
        {"not json", "", "", false},
        {R"({"token":"t",})", "", "", false},
        {R"({"token":"t"} x)", "", "", false},
        {R"({"token":"t")", "", "", false},
        {"[]", "", "", false},
        {R"("t")", "", "", false},
    };
    for (const auto& c : cases) {
        ConfigDecoding d = decodeConfig(c.json);
        EXPECT_EQ(d.settings.Server, c.server) << quote(c.json);
        EXPECT_EQ(d.settings.Token, c.token) << quote(c.json);
        EXPECT_EQ(d.clean, c.clean) << quote(c.json);
    }
}

// A config and the exact bytes encodeConfig must produce for it.
struct EncodeCase {
    config settings;
    std::string bytes;
};

TEST(EncodeConfig, WritesTheExactBytes) {
    const EncodeCase cases[] = {
        {{"", "T"}, "{\n  \"token\": \"T\"\n}"},
        {{"", ""}, "{\n  \"token\": \"\"\n}"},
        {{"10.0.0.2", "T"}, "{\n  \"server\": \"10.0.0.2\",\n  \"token\": \"T\"\n}"},
        {{"", "<a>&\"\\"}, "{\n  \"token\": \"\\u003ca\\u003e\\u0026\\\"\\\\\"\n}"},
        {{"", "\b\f\n\r\t\x01\x1f\x7f"}, "{\n  \"token\": \"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"\n}"},
        {{"", "\xc3\xa9\xe4\xb8\x96"}, "{\n  \"token\": \"\xc3\xa9\xe4\xb8\x96\"\n}"},
        {{"", "a\xff" "b\xe2\x80\xa8"}, "{\n  \"token\": \"a\\ufffdb\\u2028\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeConfig(c.settings), c.bytes) << quote(c.settings.Token);
    }
}

// Decoding encodeConfig's output must be clean and give back the same server and token, escapes
// and non-ASCII characters included.
TEST(EncodeConfig, ReadsBackWhatItWrote) {
    const config samples[] = {
        {"https://h.example/base", "tok"},
        {"", "<&>\"\\\x01 \xc3\xa9\xe2\x80\xa9"},
    };
    for (const auto& s : samples) {
        ConfigDecoding d = decodeConfig(encodeConfig(s));
        EXPECT_TRUE(d.clean);
        EXPECT_EQ(d.settings.Server, s.Server);
        EXPECT_EQ(d.settings.Token, s.Token);
    }
}

}  // namespace
}  // namespace lanbeam
