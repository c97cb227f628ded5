// The handshake's pure parts: key, accept value, token search, and which
// headers a request carries to each target.
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lanbeam/ws_handshake.h"

namespace lanbeam {
namespace {

TEST(Handshake, AcceptValueFollowsTheProtocolExample) {
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, KeysAreSixteenRandomBytesInBase64) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto key = makeWebSocketKey();
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), 24u);
        EXPECT_EQ(key->substr(22), "==");
        unsigned char raw[18];
        EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key->data()), 24), 18);
        seen.insert(*key);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Handshake, TokenSearchCoversEveryLineAndIgnoresCase) {
    HandshakeResponse r;
    r.headers = {{"Connection", "keep-alive"}, {"connection", " foo ,UPGRADE "}, {"Upgrade", "h2c, WebSocket"}};
    EXPECT_TRUE(headerHasToken(r, "Connection", "Upgrade"));
    EXPECT_TRUE(headerHasToken(r, "upgrade", "websocket"));
    EXPECT_FALSE(headerHasToken(r, "Connection", "close"));
    r.headers = {{"Connection", "Upgraded, keep-alive"}};
    EXPECT_FALSE(headerHasToken(r, "Connection", "Upgrade")) << "a piece must equal the token";
    EXPECT_EQ(r.header("CONNECTION"), "Upgraded, keep-alive");
    EXPECT_EQ(r.header("Missing"), "");
}

TEST(Handshake, StatusTextIsCodeAndReasonAsReceived) {
    HandshakeResponse r;
    r.status = 503;
    r.reason = "Service Unavailable";
    EXPECT_EQ(r.statusText(), "503 Service Unavailable");
    r.reason = "Try Later";
    EXPECT_EQ(r.statusText(), "503 Try Later");
}

TEST(Handshake, HeadersCarryExtrasAndUpgradeFieldsAndGuardCredentials) {
    const HeaderList extra{{"Authorization", "Bearer t"}, {"X-Tunnel-Port", "3000"},  {"Cookie", "c=1"},
                           {"connection", "close"},       {"Sec-WebSocket-Protocol", "x"},
                           {"Host", "spoofed"},           {"Sec-WebSocket-Key", "mine"}};
    auto first = parseUrl("http://svc.example:8080/_tunnel/connect").url.value();
    auto names = [](const HeaderList& headers) {
        std::vector<std::string> out;
        for (const auto& [name, value] : headers) {
            out.push_back(name + ": " + value);
        }
        return out;
    };
    auto same = handshakeHeaders(first, first, extra, "KEY");
    EXPECT_EQ(names(same), (std::vector<std::string>{"Host: svc.example:8080", "Authorization: Bearer t",
                                                     "X-Tunnel-Port: 3000", "Cookie: c=1", "Connection: Upgrade",
                                                     "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                                                     "Sec-WebSocket-Key: KEY"}));
    struct Case {
        const char* target;
        bool credentials;
    };
    const Case cases[] = {
        {"http://svc.example:9999/x", true},  // same host, other port
        {"https://SVC.example/x", true},
        {"http://eu.svc.example/x", true},  // a subdomain
        {"http://evilsvc.example/x", false},
        {"http://example/x", false},
        {"http://other.test/x", false},
        {"http://[::1]/x", false},
    };
    for (const auto& c : cases) {
        auto target = parseUrl(c.target).url.value();
        auto headers = names(handshakeHeaders(target, first, extra, "KEY"));
        auto has = [&](const std::string& line) {
            return std::find(headers.begin(), headers.end(), line) != headers.end();
        };
        EXPECT_EQ(has("Authorization: Bearer t"), c.credentials) << c.target;
        EXPECT_EQ(has("Cookie: c=1"), c.credentials) << c.target;
        EXPECT_TRUE(has("X-Tunnel-Port: 3000")) << c.target;
        EXPECT_TRUE(has("Host: " + target.authority())) << c.target;
    }
    // From an encrypted first target, credentials never go out unencrypted.
    auto tlsFirst = parseUrl("https://svc.example/_tunnel/connect").url.value();
    auto downgraded = parseUrl("http://svc.example/_tunnel/connect").url.value();
    auto upgraded = parseUrl("https://eu.svc.example/_tunnel/connect").url.value();
    EXPECT_EQ(names(handshakeHeaders(downgraded, tlsFirst, extra, "KEY"))[1], "X-Tunnel-Port: 3000");
    EXPECT_EQ(names(handshakeHeaders(upgraded, tlsFirst, extra, "KEY"))[1], "Authorization: Bearer t");
}

}  // namespace
}  // namespace lanbeam
