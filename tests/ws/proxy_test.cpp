// Dialling through a CONNECT proxy on loopback, chosen from the environment.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <gtest/gtest.h>

#include "lanbeam/tcp_stream.h"
#include "lanbeam/ws_dial.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<int> copy(lanbeam::ByteStream& from, lanbeam::ByteStream& to) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) {
            co_return 0;
        }
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), use_tuple);
        if (wec) {
            co_return 0;
        }
    }
}

// A CONNECT proxy that sends every tunnel to 127.0.0.1:targetPort, whatever
// host was asked for, or refuses with answer.
TestServer::Handler connectProxy(std::uint16_t targetPort, std::string refusal = "") {
    return [=](ServerConn& c) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        if (!co_await c.readRequest()) {
            co_return;
        }
        if (!refusal.empty()) {
            co_await c.send(refusal);
            co_return;
        }
        auto target = co_await lanbeam::dialTcp("127.0.0.1", targetPort);
        if (!target.stream || co_await c.send("HTTP/1.1 200 Connection established\r\n\r\n")) {
            co_return;
        }
        co_await (copy(*c.stream, *target.stream) || copy(*target.stream, *c.stream));
    };
}

// Every proxy variable cleared, then the given ones set.
ScopedEnv proxyEnv(std::optional<std::string> httpProxy, std::optional<std::string> httpsProxy,
                   std::optional<std::string> noProxy) {
    return ScopedEnv{{"HTTP_PROXY", httpProxy}, {"http_proxy", std::nullopt}, {"HTTPS_PROXY", httpsProxy},
                     {"https_proxy", std::nullopt}, {"NO_PROXY", noProxy}, {"no_proxy", std::nullopt}};
}

TEST(Proxy, PlainTargetGoesThroughHttpProxyWithCredentials) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer target(ex, echoServer());
        TestServer proxy(ex, connectProxy(target.port()));
        auto env = proxyEnv("http://us%40er:p%40ss@127.0.0.1:" + std::to_string(proxy.port()), std::nullopt,
                            std::nullopt);
        const std::string authority = "echo.test:" + std::to_string(target.port());
        auto result = co_await lanbeam::dialWebSocket("ws://" + authority + "/_tunnel/connect", {}, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(proxy.requests().size(), 1u);
        if (!result.conn || proxy.requests().empty()) {
            co_return;
        }
        EXPECT_EQ(proxy.requests()[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                           "\r\nProxy-Authorization: Basic dXNAZXI6cEBzcw==\r\n\r\n");
        EXPECT_TRUE(target.requests().size() == 1 &&
                    target.requests()[0].find("\r\nHost: " + authority + "\r\n") != std::string::npos);
        EXPECT_EQ(target.requests()[0].find("Proxy-Authorization"), std::string::npos);
        auto [wec, wn] = co_await result.conn->Write(asio::buffer("via proxy", 9));
        EXPECT_FALSE(wec);
        char buf[16];
        auto [rec, rn] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, rn), "via proxy");
        co_await result.conn->Close();
    });
}

TEST(Proxy, TlsTargetGoesThroughTlsProxy) {
    const auto proxyCert = makeSelfSigned("DNS:localhost");
    const auto targetCert = makeSelfSigned("DNS:tls.test");
    const auto bundle = targetCert.certFile + ".bundle";
    {
        std::ofstream out(bundle);
        out << std::ifstream(proxyCert.certFile).rdbuf() << std::ifstream(targetCert.certFile).rdbuf();
    }
    ScopedEnv trust{{"SSL_CERT_FILE", bundle}};
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer target(ex, echoServer(), &targetCert);
        TestServer proxy(ex, connectProxy(target.port()), &proxyCert);
        auto env = proxyEnv(std::nullopt, "https://localhost:" + std::to_string(proxy.port()), std::nullopt);
        auto result = co_await lanbeam::dialWebSocket("wss://tls.test:" + std::to_string(target.port()) + "/", {}, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(proxy.tlsLog().serverNames, std::vector<std::string>{"localhost"});
        EXPECT_EQ(target.tlsLog().serverNames, std::vector<std::string>{"tls.test"});
        if (result.conn) {
            co_await result.conn->Close();
        }
    });
}

TEST(Proxy, RefusalIsADialErrorWithItsStatusAndNoSecrets) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer proxy(ex, connectProxy(1, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                             "Proxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n"));
        auto env = proxyEnv("user:secret-pw@127.0.0.1:" + std::to_string(proxy.port()), std::nullopt, std::nullopt);
        auto result = co_await lanbeam::dialWebSocket("ws://svc.test:8080/_tunnel/connect", {}, 5s);
        EXPECT_EQ(result.error, "failed to WebSocket dial: failed to send handshake request: "
                                "proxy refused CONNECT to svc.test:8080: 407 Proxy Authentication Required");
        EXPECT_FALSE(result.response) << "the service never answered";
    });
}

TEST(Proxy, UnreachableProxyIsNamedAsSuch) {
    run([]() -> asio::awaitable<void> {
        asio::ip::tcp::acceptor probe(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = std::to_string(probe.local_endpoint().port());
        probe.close();
        auto env = proxyEnv("http://user:secret-pw@127.0.0.1:" + port, std::nullopt, std::nullopt);
        auto result = co_await lanbeam::dialWebSocket("ws://svc.test/", {}, 5s);
        EXPECT_EQ(result.error, "failed to WebSocket dial: failed to send handshake request: proxy connect to 127.0.0.1:" +
                                    port + ": Connection refused");
    });
}

// NO_PROXY exceptions and loopback targets connect directly: the proxy sees
// nothing, and a name that only the proxy could reach fails to resolve.
TEST(Proxy, ExceptionsConnectDirectly) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer target(ex, echoServer());
        TestServer proxy(ex, connectProxy(target.port()));
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
        const std::string port = std::to_string(target.port());
        struct Case {
            std::optional<std::string> noProxy;
            std::string url;
            bool reachable;  // directly, as loopback
        };
        const Case cases[] = {
            {"*", "ws://echo.invalid:" + port + "/", false},
            {".invalid", "ws://echo.invalid:" + port + "/", false},
            {"ECHO.invalid:" + port, "ws://echo.invalid:" + port + "/", false},
            {std::nullopt, "ws://127.0.0.1:" + port + "/", true},
            {std::nullopt, "ws://localhost:" + port + "/", true},
        };
        for (const auto& c : cases) {
            auto env = proxyEnv(proxyUrl, std::nullopt, c.noProxy);
            auto result = co_await lanbeam::dialWebSocket(c.url, {}, 5s);
            if (c.reachable) {
                EXPECT_EQ(result.error, "") << c.url;
                if (result.conn) {
                    co_await result.conn->Close();
                }
            } else {
                EXPECT_TRUE(result.error.starts_with(
                    "failed to WebSocket dial: failed to send handshake request: lookup echo.invalid: "))
                    << result.error;
            }
        }
        EXPECT_EQ(proxy.connections(), 0);
        // And with a port that does not match, the proxy is used.
        auto env = proxyEnv(proxyUrl, std::nullopt, "echo.invalid:1");
        auto result = co_await lanbeam::dialWebSocket("ws://echo.invalid:" + port + "/", {}, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(proxy.connections(), 1);
        if (result.conn) {
            co_await result.conn->Close();
        }
    });
}

}  // namespace
}  // namespace wstest
