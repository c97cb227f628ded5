// The tunnel-name rule.
#include <gtest/gtest.h>

#include "proto/subdomain.h"

namespace proto {
namespace {

// Accepted names are lower-case ASCII letters, digits and hyphens, 1 to 63 characters long.
// Hyphens may appear inside, even in a run, but never at either end.
TEST(ValidSubdomain, AcceptsLowerCaseLabelsThatAreNotReserved) {
    const std::string longest(63, 'a');
    const std::string accepted[] = {
        "a", "0", "a--b", "123", "my-app", "apps", "www2", longest,
        "a" + std::string(61, '-') + "z",
    };
    for (const auto& name : accepted) {
        EXPECT_TRUE(ValidSubdomain(name)) << name;
    }
}

// The NUL case is built with an explicit length of 3, so the byte after the NUL is kept.
TEST(ValidSubdomain, RefusesMalformedNames) {
    const std::string refused[] = {
        "", "-a", "a-", "-", std::string(64, 'a'), "my_app", "my.app", "MyApp", "A",
        "myapp\n", " myapp", "my app", "caf\xc3\xa9", std::string("a\0b", 3),
    };
    for (const auto& name : refused) {
        EXPECT_FALSE(ValidSubdomain(name)) << name;
    }
}

// Appending "1" to each reserved name must make it valid, so the refusal comes from the exact name
// alone.
TEST(ValidSubdomain, RefusesTheTwelveReservedNames) {
    const char* reserved[] = {"www", "api", "admin", "connect", "dashboard", "mail",
                              "static", "download", "docs", "lanbeam", "status", "app"};
    for (const char* name : reserved) {
        EXPECT_FALSE(ValidSubdomain(name)) << name;
        EXPECT_TRUE(ValidSubdomain(std::string(name) + "1")) << name;
    }
}

}  // namespace
}  // namespace proto
