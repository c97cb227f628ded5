// wss against a loopback TLS server whose self-signed certificate is made
// at test time: trusted through SSL_CERT_FILE, untrusted, or for another name.
#include <gtest/gtest.h>

#include "lanbeam/ws_dial.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

TEST(Tls, TrustedCertificateOpensAnEncryptedConnection) {
    const auto identity = makeSelfSigned("DNS:localhost");
    ScopedEnv env{{"SSL_CERT_FILE", identity.certFile}, {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &identity);
        auto result = co_await lanbeam::dialWebSocket(server.url("/_tunnel/connect", "wss", "localhost"), {}, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_TRUE(result.conn);
        if (!result.conn) {
            co_return;
        }
        const std::string payload(100000, 'z');
        auto [wec, wn] = co_await result.conn->Write(asio::buffer(payload));
        EXPECT_FALSE(wec);
        std::string echoed;
        std::vector<char> buf(30000);
        while (echoed.size() < payload.size()) {
            auto [ec, n] = co_await result.conn->Read(asio::buffer(buf));
            if (ec) {
                ADD_FAILURE() << ec.message();
                break;
            }
            echoed.append(buf.data(), n);
        }
        EXPECT_TRUE(echoed == payload);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await result.conn->Close());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        EXPECT_EQ(server.tlsLog().serverNames, std::vector<std::string>{"localhost"});
        EXPECT_EQ(server.tlsLog().alpnOffers, std::vector<std::string>{"\x08http/1.1"});
        EXPECT_TRUE(server.requests().size() == 1 && server.requests()[0].find("\r\nHost: localhost:") !=
                                                          std::string::npos);
    });
}

TEST(Tls, UntrustedOrMisnamedCertificateFailsTheDial) {
    const auto localhostCert = makeSelfSigned("DNS:localhost");
    const auto ipCert = makeSelfSigned("IP:127.0.0.1");
    const auto stranger = makeSelfSigned("DNS:localhost");
    struct Case {
        const char* name;
        const TlsIdentity& served;
        const TlsIdentity& trusted;
        const char* host;
        const char* reason;
    };
    const Case cases[] = {
        {"unknown issuer", localhostCert, stranger, "localhost", "self-signed certificate"},
        {"name not in the certificate", localhostCert, localhostCert, "127.0.0.1", "IP address mismatch"},
        {"address not in the certificate", ipCert, ipCert, "localhost", "hostname mismatch"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"SSL_CERT_FILE", c.trusted.certFile}};
        run([&]() -> asio::awaitable<void> {
            TestServer server(co_await asio::this_coro::executor, echoServer(), &c.served);
            auto result = co_await lanbeam::dialWebSocket(server.url("/", "wss", c.host), {}, 5s);
            EXPECT_FALSE(result.conn) << c.name;
            EXPECT_FALSE(result.response) << c.name;
            EXPECT_EQ(result.error, std::string("failed to WebSocket dial: failed to send handshake request: "
                                                "TLS handshake with ") +
                                        c.host + ": certificate verify failed: " + c.reason)
                << c.name;
            EXPECT_TRUE(server.requests().empty()) << c.name;
        });
    }
}

TEST(Tls, AddressCertificateIsCheckedWithoutServerName) {
    const auto identity = makeSelfSigned("IP:127.0.0.1");
    ScopedEnv env{{"SSL_CERT_FILE", identity.certFile}};
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &identity);
        auto result = co_await lanbeam::dialWebSocket(server.url("/", "wss", "127.0.0.1"), {}, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(server.tlsLog().serverNames, std::vector<std::string>{""}) << "no SNI for an address";
        if (result.conn) {
            co_await result.conn->Close();
        }
    });
}

TEST(Tls, HandshakeThatNeverCompletesRunsIntoTheTimeLimit) {
    run([]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, silentServer());
        auto result = co_await lanbeam::dialWebSocket(server.url("/", "wss", "localhost"), {}, 300ms);
        EXPECT_EQ(result.error,
                  "failed to WebSocket dial: failed to send handshake request: TLS handshake with localhost: timed out");
    });
}

}  // namespace
}  // namespace wstest
