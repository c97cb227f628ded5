// Connect URL, site URL and host part of every form of server text.
#include <gtest/gtest.h>

#include "lanbeam/server_address.h"

namespace lanbeam {
namespace {

// One row per server text: the connect URL, the site URL and the host part expected from it.
struct AddressCase {
    std::string server;
    std::string connect;
    std::string site;
    std::string host;
};

TEST(ServerAddress, DerivesEveryFormFromTheServerText) {
    const AddressCase cases[] = {
        {"localhost:8080", "wss://localhost:8080/_tunnel/connect", "https://localhost:8080", "localhost:8080"},
        {"http://localhost:8080/", "ws://localhost:8080/_tunnel/connect", "http://localhost:8080", "localhost:8080"},
        {"https://10.0.0.2//", "wss://10.0.0.2/_tunnel/connect", "https://10.0.0.2", "10.0.0.2"},
        {"ws://10.0.0.2:9000", "ws://10.0.0.2:9000/_tunnel/connect", "http://10.0.0.2:9000", "10.0.0.2:9000"},
        {"wss://10.0.0.2/base/", "wss://10.0.0.2/base/_tunnel/connect", "https://10.0.0.2/base", "10.0.0.2/base"},
        {"10.0.0.2/base/", "wss://10.0.0.2/base/_tunnel/connect", "https://10.0.0.2/base", "10.0.0.2/base"},
        {"[::1]:8443", "wss://[::1]:8443/_tunnel/connect", "https://[::1]:8443", "[::1]:8443"},
        {"HTTPS://10.0.0.2", "wss://HTTPS://10.0.0.2/_tunnel/connect", "https://HTTPS://10.0.0.2", "10.0.0.2"},
        {"ftp://10.0.0.2", "wss://ftp://10.0.0.2/_tunnel/connect", "https://ftp://10.0.0.2", "10.0.0.2"},
        {"", "wss:///_tunnel/connect", "https://", ""},
        {"lanbeam.example", "wss://lanbeam.example/_tunnel/connect", "https://lanbeam.example", "lanbeam.example"},
        {"a.example/x/y///", "wss://a.example/x/y/_tunnel/connect", "https://a.example/x/y", "a.example/x/y"},
        {"///", "wss:///_tunnel/connect", "https://", ""},
        {"Ws://h", "wss://Ws://h/_tunnel/connect", "https://Ws://h", "h"},
        {"http://a://b/", "ws://a://b/_tunnel/connect", "http://a://b", "a://b"},
    };
    for (const auto& c : cases) {
        // The server text is streamed with each failure so the failing row can be found.
        EXPECT_EQ(connectURL(c.server), c.connect) << c.server;
        EXPECT_EQ(siteURL(c.server), c.site) << c.server;
        EXPECT_EQ(hostOnly(c.server), c.host) << c.server;
    }
}

}  // namespace
}  // namespace lanbeam
