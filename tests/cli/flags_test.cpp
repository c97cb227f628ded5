// The flag syntax and parseInterleaved.
#include <gtest/gtest.h>

#include "lanbeam/flags.h"

namespace lanbeam {
namespace {

using Args = std::vector<std::string>;

// Two text flags with defaults "localhost" and "". Every case builds a fresh set, because parsing
// stores the values in the set itself.
FlagSet httpLikeFlags() {
    FlagSet set("test");
    set.defineText("host", "localhost", "local host");
    set.defineText("token", "", "token");
    return set;
}

struct AcceptedCase {
    Args args;
    // positional is what remains in FlagParse::args after every flag and its value are removed.
    Args positional;
    std::string host;
    std::string token;
};

TEST(ParseInterleaved, TakesFlagsAnywhereAmongPositionalArguments) {
    // Flags take one or two dashes and a value either after "=" or as the next argument. That next
    // argument is taken even if it starts with a dash. The last value wins, and a lone "-" is
    // positional. "--" makes only the following argument positional and parsing goes on, so "--",
    // "--", "x" leaves "--" and "x".
    const AcceptedCase cases[] = {
        {{}, {}, "localhost", ""},
        {{"a", "b", "c"}, {"a", "b", "c"}, "localhost", ""},
        {{"3000", "myapp", "--host", "10.0.0.5"}, {"3000", "myapp"}, "10.0.0.5", ""},
        {{"--host", "10.0.0.5", "3000", "myapp"}, {"3000", "myapp"}, "10.0.0.5", ""},
        {{"3000", "-token", "t", "myapp"}, {"3000", "myapp"}, "localhost", "t"},
        {{"-host=a", "3000", "--host=b"}, {"3000"}, "b", ""},         // last value wins
        {{"--host="}, {}, "", ""},                                     // empty value allowed
        {{"-host=a=b"}, {}, "a=b", ""},                                // first '=' splits
        {{"3000", "--host", "--token", "x"}, {"3000", "x"}, "--token", ""},  // next argument, whatever it is
        {{"--host", "-5"}, {}, "-5", ""},
        {{"-", "x"}, {"-", "x"}, "localhost", ""},                     // lone dash is positional
        {{"--", "-5"}, {"-5"}, "localhost", ""},
        {{"--", "-5", "--host", "h"}, {"-5"}, "h", ""},                // "--" protects one argument
        {{"--", "--", "x"}, {"--", "x"}, "localhost", ""},
        {{"--host", "a", "--", "--token"}, {"--token"}, "a", ""},
    };
    for (const auto& c : cases) {
        FlagSet set = httpLikeFlags();
        FlagParse parsed = parseInterleaved(set, c.args);
        ASSERT_FALSE(parsed.error) << parsed.error->message;
        EXPECT_EQ(parsed.args, c.positional);
        EXPECT_EQ(set.text("host"), c.host);
        EXPECT_EQ(set.text("token"), c.token);
    }
}

struct RefusedCase {
    Args args;
    std::string message;  // "" for a help request
};

TEST(ParseInterleaved, ReportsFlagErrorsAndHelpRequests) {
    // Messages show the flag with one dash, whatever the user typed. Three dashes or an empty name
    // is a syntax error. -h, --h and -help are help requests with an empty message, even with a
    // value or when a later flag is undefined.
    const RefusedCase cases[] = {
        {{"--host"}, "flag needs an argument: -host"},
        {{"3000", "-token"}, "flag needs an argument: -token"},
        {{"-5"}, "flag provided but not defined: -5"},
        {{"3000", "--nope=1"}, "flag provided but not defined: -nope"},
        {{"-Host", "x"}, "flag provided but not defined: -Host"},
        {{"---host"}, "bad flag syntax: ---host"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-h"}, ""},
        {{"--h"}, ""},
        {{"-help"}, ""},
        {{"3000", "--help", "--nope"}, ""},
        {{"-help=yes"}, ""},
    };
    for (const auto& c : cases) {
        FlagSet set = httpLikeFlags();
        FlagParse parsed = parseInterleaved(set, c.args);
        ASSERT_TRUE(parsed.error) << c.args.front();
        // help is true exactly when message is empty.
        EXPECT_EQ(parsed.error->help, c.message.empty());
        EXPECT_EQ(parsed.error->message, c.message);
    }
}

// Unlike parseInterleaved, FlagSet::parse stops at the first positional argument. Later flags stay
// in args unread, so token keeps its default "".
TEST(FlagSetParse, StopsAtTheFirstPositionalArgument) {
    FlagSet set = httpLikeFlags();
    Args args = {"-host", "x", "pos", "--token", "t"};
    FlagParse parsed = set.parse(args);
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.args, (Args{"pos", "--token", "t"}));
    EXPECT_EQ(set.text("host"), "x");
    EXPECT_EQ(set.text("token"), "");
}

// Flags are listed by name, not in definition order. Each help line is indented on its own line. A
// non-empty default is appended in quotes with its inner quotes escaped, while the empty default
// of "server" adds nothing.
TEST(FlagSetUsage, ListsFlagsByNameWithTypeAndDefault) {
    FlagSet auth("lanbeam auth");
    auth.defineText("server", "", "server (advanced; default lanbeam.example)");
    EXPECT_EQ(auth.defaultUsageText(),
              "Usage of lanbeam auth:\n"
              "  -server string\n"
              "    \tserver (advanced; default lanbeam.example)\n");

    FlagSet two("two");
    two.defineText("zeta", "z \"q\"", "last\nsecond line");
    two.defineText("alpha", "", "first");
    EXPECT_EQ(two.defaultUsageText(),
              "Usage of two:\n"
              "  -alpha string\n"
              "    \tfirst\n"
              "  -zeta string\n"
              "    \tlast\n"
              "    \tsecond line (default \"z \\\"q\\\"\")\n");
}

}  // namespace
}  // namespace lanbeam
