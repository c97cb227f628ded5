// Which requests go through a proxy, by the environment's rules.
#include <gtest/gtest.h>

#include "lanbeam/http_proxy.h"
#include "ws/ws_fixture.h"

namespace lanbeam {
namespace {

TEST(NoProxy, MatchesNamesAddressesRangesAndPorts) {
    struct Case {
        const char* noProxy;
        const char* host;
        std::uint16_t port;
        bool bypass;
    };
    const Case cases[] = {
        {"", "svc.example", 443, false},
        {"*", "svc.example", 443, true},
        {"other.example, *", "svc.example", 443, true},
        {"svc.example", "svc.example", 443, true},
        {"SVC.Example", "svc.example", 443, true},
        {"svc.example", "SVC.EXAMPLE", 443, true},
        {"example", "svc.example", 443, true},          // a bare name covers subdomains
        {"example", "badexample", 443, false},          // but not other names ending alike
        {".example", "svc.example", 443, true},         // a leading dot: subdomains only
        {".example", "example", 443, false},
        {"*.example", "svc.example", 443, true},
        {"*.example", "example", 443, false},
        {"svc.example:443", "svc.example", 443, true},  // host:port
        {"svc.example:8443", "svc.example", 443, false},
        {" a.test , svc.example ", "svc.example", 443, true},
        {",,", "svc.example", 443, false},
        {"10.0.0.2", "10.0.0.2", 443, true},
        {"10.0.0.2", "10.0.0.3", 443, false},
        {"10.0.0.2:9000", "10.0.0.2", 9000, true},
        {"10.0.0.2:9000", "10.0.0.2", 9001, false},
        {"10.0.0.0/8", "10.200.1.1", 443, true},
        {"10.0.0.0/8", "11.0.0.1", 443, false},
        {"10.0.0.0/8", "svc.example", 443, false},
        {"192.168.1.0/24", "192.168.1.77", 443, true},
        {"192.168.1.0/24", "192.168.2.77", 443, false},
        {"fd00::/8", "fd12::1", 443, true},
        {"fd00::/8", "fe80::1", 443, false},
        {"[2001:db8::1]", "2001:db8::1", 443, true},
        {"[2001:db8::1]:443", "2001:db8::1", 443, true},
        {"2001:db8::1", "2001:db8::1", 443, true},
        // Loopback never goes through a proxy.
        {"", "localhost", 80, true},
        {"", "LOCALHOST", 80, true},
        {"", "127.0.0.1", 80, true},
        {"", "127.9.9.9", 80, true},
        {"", "::1", 80, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bypassProxy(c.noProxy, c.host, c.port), c.bypass)
            << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host << ":" << c.port;
    }
}

TEST(ChooseProxy, PicksBySchemeAndReadsProxyUrls) {
    ProxySettings settings{"proxy.plain:3128", "https://user:pa%3Ass@proxy.tls:8443", "skip.example"};
    auto plain = chooseProxy(settings, false, "svc.example", 80);
    ASSERT_TRUE(plain.proxy) << plain.error;
    EXPECT_EQ(plain.proxy->scheme, "http");  // no scheme: an HTTP proxy
    EXPECT_EQ(plain.proxy->authority(), "proxy.plain:3128");
    EXPECT_FALSE(proxyAuthorization(*plain.proxy));

    auto tls = chooseProxy(settings, true, "svc.example", 443);
    ASSERT_TRUE(tls.proxy) << tls.error;
    EXPECT_EQ(tls.proxy->scheme, "https");
    EXPECT_EQ(proxyAuthorization(*tls.proxy), "Basic dXNlcjpwYTpzcw==");  // user:pa:ss

    EXPECT_FALSE(chooseProxy(settings, true, "skip.example", 443).proxy);
    EXPECT_FALSE(chooseProxy(ProxySettings{"", "", ""}, true, "svc.example", 443).proxy);
    EXPECT_FALSE(chooseProxy(ProxySettings{"", "http://p:1", ""}, false, "svc.example", 80).proxy)
        << "HTTPS_PROXY is not used for plain targets";
}

TEST(ChooseProxy, UnusableProxyNeverShowsItsText) {
    const char* cases[] = {"http://user:secret@proxy:99999", "socks5://user:secret@proxy:1080",
                           "http://user:secret@"};
    for (const char* text : cases) {
        auto choice = chooseProxy(ProxySettings{"", text, ""}, true, "svc.example", 443);
        EXPECT_FALSE(choice.proxy) << text;
        EXPECT_NE(choice.error.find("HTTPS_PROXY"), std::string::npos) << choice.error;
        EXPECT_EQ(choice.error.find("secret"), std::string::npos) << choice.error;
    }
}

TEST(ProxyEnvironment, ReadsUpperCaseFirstThenLowerCase) {
    wstest::ScopedEnv env{{"HTTP_PROXY", std::nullopt},   {"http_proxy", "lower.plain:1"},
                          {"HTTPS_PROXY", "upper.tls:2"}, {"https_proxy", "lower.tls:3"},
                          {"NO_PROXY", ""},  // empty counts as unset
                          {"no_proxy", "lower.skip"}};
    auto settings = proxySettingsFromEnvironment();
    EXPECT_EQ(settings.httpProxy, "lower.plain:1");
    EXPECT_EQ(settings.httpsProxy, "upper.tls:2");
    EXPECT_EQ(settings.noProxy, "lower.skip");
}

}  // namespace
}  // namespace lanbeam
