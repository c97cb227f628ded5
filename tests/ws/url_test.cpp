// The URL forms of connect addresses, proxies and redirect targets.
#include <gtest/gtest.h>

#include "lanbeam/url.h"

namespace lanbeam {
namespace {

TEST(ParseUrl, SplitsTheFormsWeServe) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        std::uint16_t port;  // effective
        const char* authority;
        const char* target;
    };
    const Case cases[] = {
        {"wss://example.com/_tunnel/connect", "wss", "example.com", 443, "example.com", "/_tunnel/connect"},
        {"ws://10.0.0.2:9000/_tunnel/connect", "ws", "10.0.0.2", 9000, "10.0.0.2:9000", "/_tunnel/connect"},
        {"WS://Host.Example:80", "ws", "Host.Example", 80, "Host.Example:80", "/"},
        {"wss://[::1]:8443/base/_tunnel/connect", "wss", "::1", 8443, "[::1]:8443", "/base/_tunnel/connect"},
        {"wss://[fe80::1%25eth0]/", "wss", "fe80::1%25eth0", 443, "[fe80::1%25eth0]", "/"},
        {"http://h/p?q=1#frag", "http", "h", 80, "h", "/p?q=1"},
        {"https://h?q", "https", "h", 443, "h", "/?q"},
        {"ws://h:/x", "ws", "h", 80, "h", "/x"},
        // The server text "HTTPS://10.0.0.2" becomes this connect URL: it
        // parses, with a host that will not resolve.
        {"wss://HTTPS://10.0.0.2/_tunnel/connect", "wss", "HTTPS", 443, "HTTPS", "//10.0.0.2/_tunnel/connect"},
        {"wss:///_tunnel/connect", "wss", "", 443, "", "/_tunnel/connect"},
        {"wss://h/caf\xC3\xA9", "wss", "h", 443, "h", "/caf%C3%A9"},
    };
    for (const auto& c : cases) {
        auto parsed = parseUrl(c.text);
        ASSERT_TRUE(parsed.url) << c.text << ": " << parsed.error;
        EXPECT_EQ(parsed.url->scheme, c.scheme) << c.text;
        EXPECT_EQ(parsed.url->host, c.host) << c.text;
        EXPECT_EQ(parsed.url->effectivePort(), c.port) << c.text;
        EXPECT_EQ(parsed.url->authority(), c.authority) << c.text;
        EXPECT_EQ(parsed.url->target, c.target) << c.text;
    }
}

TEST(ParseUrl, RefusesBrokenAddressesWithoutRepeatingThem) {
    const char* cases[] = {
        "ws://h:99999/",          // port beyond 65535 (must not wrap around)
        "ws://h:80a/",            // port with letters
        "ws://h:0/",              // port 0
        "ws://h:123456/",
        "ws://[::1/",             // unclosed bracket
        "ws://[::1]x/",
        "ws://[zz::1]/",
        "ws://a b/",              // space
        "ws://h/a\r\nX-Injected: 1",
        "ws://h\x7F/",
        "ws://ho^st/",
        "ws://h/%zz",
        "//h/",                   // no scheme
        "1ws://h/",
        "ws:h/",                  // no authority
        "",
    };
    for (const char* text : cases) {
        auto parsed = parseUrl(text);
        EXPECT_FALSE(parsed.url) << text;
        EXPECT_FALSE(parsed.error.empty()) << text;
        if (std::string(text).size() > 6) {
            EXPECT_EQ(parsed.error.find(text), std::string::npos) << parsed.error;
        }
    }
    EXPECT_EQ(parseUrl("ws://h:99999/").error, "invalid port \"99999\"");
}

TEST(ParseUrl, KeepsUserInformationApart) {
    auto parsed = parseUrl("http://us%40er:p%3Ass@proxy.local:3128");
    ASSERT_TRUE(parsed.url);
    EXPECT_TRUE(parsed.url->hasUserinfo);
    EXPECT_EQ(parsed.url->userinfo, "us%40er:p%3Ass");
    EXPECT_EQ(parsed.url->host, "proxy.local");
    EXPECT_EQ(parsed.url->authority(), "proxy.local:3128");
    EXPECT_EQ(percentDecode("us%40er"), "us@er");
    EXPECT_FALSE(percentDecode("bad%4"));
}

TEST(ResolveUrl, FollowsEveryReferenceForm) {
    auto base = parseUrl("http://svc.example:8080/base/_tunnel/connect?x=1");
    ASSERT_TRUE(base.url);
    struct Case {
        const char* reference;
        const char* scheme;
        const char* authority;
        const char* target;
    };
    const Case cases[] = {
        {"wss://other.example/t", "wss", "other.example", "/t"},
        {"//other.example:81/t", "http", "other.example:81", "/t"},
        {"/elsewhere?y=2", "http", "svc.example:8080", "/elsewhere?y=2"},
        {"next", "http", "svc.example:8080", "/base/_tunnel/next"},
        {"../up", "http", "svc.example:8080", "/base/up"},
        {"../../../top", "http", "svc.example:8080", "/top"},
        {"./same/./x", "http", "svc.example:8080", "/base/_tunnel/same/x"},
        {"?z=3", "http", "svc.example:8080", "/base/_tunnel/connect?z=3"},
        {"", "http", "svc.example:8080", "/base/_tunnel/connect?x=1"},
        {"/p#frag", "http", "svc.example:8080", "/p"},
    };
    for (const auto& c : cases) {
        auto resolved = resolveUrl(*base.url, c.reference);
        ASSERT_TRUE(resolved.url) << c.reference << ": " << resolved.error;
        EXPECT_EQ(resolved.url->scheme, c.scheme) << c.reference;
        EXPECT_EQ(resolved.url->authority(), c.authority) << c.reference;
        EXPECT_EQ(resolved.url->target, c.target) << c.reference;
    }
    EXPECT_FALSE(resolveUrl(*base.url, "/a b").url);
    EXPECT_FALSE(resolveUrl(*base.url, "http://h:70000/").url);
}

}  // namespace
}  // namespace lanbeam
