/*
 * Checks how Accounts reads a tokens file, in which each line maps a token to a user. Parse and
 * Load return either Accounts or an error string. Blank lines and '#' comments are skipped,
 * surrounding spaces, tabs and a trailing CR are trimmed, and lookups match the whole token only.
 * Error messages give the line number but never the token text.
 */
#include "server/accounts.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(Accounts, ParsesLinesCommentsAndBlankLines) {
    // Spaces around the fields, a CRLF ending and a tab as separator all parse the same as a
    // single space.
    auto parsed = Accounts::Parse("# operators\n\n  tok-1   alice  \r\ntok-2\tbob\n");
    ASSERT_TRUE(std::holds_alternative<Accounts>(parsed)) << std::get<std::string>(parsed);
    const auto& accounts = std::get<Accounts>(parsed);
    EXPECT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts.Lookup("tok-1"), "alice");
    EXPECT_EQ(accounts.Lookup("tok-2"), "bob");
    // A prefix of a token, a longer string and the empty string all find no user.
    EXPECT_EQ(accounts.Lookup("tok-"), std::nullopt);
    EXPECT_EQ(accounts.Lookup("tok-12"), std::nullopt);
    EXPECT_EQ(accounts.Lookup(""), std::nullopt);
}

TEST(Accounts, BadLinesNameTheLineButNeverTheToken) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"secret-token\n", "tokens file line 1: expected \"token user\""},
        {"ok alice\n\nsecret-token bob extra\n", "tokens file line 3: expected \"token user\""},
        {"secret-token b\x01ob\n", "tokens file line 1: only printable ASCII characters are allowed"},
    };
    for (const auto& c : cases) {
        auto parsed = Accounts::Parse(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
        // Every token in these cases starts with "secret", so finding that word would mean the
        // token leaked into the message.
        EXPECT_EQ(std::get<std::string>(parsed).find("secret"), std::string::npos);
    }
}

TEST(Accounts, MissingFileIsAnError) {
    auto loaded = Accounts::Load("/nonexistent/tokens");
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_EQ(std::get<std::string>(loaded), "cannot read tokens file /nonexistent/tokens");
}

}  // namespace
}  // namespace server
