// wss:// on Windows: the server's root is trusted when the Windows ROOT store
// holds it (OpenSSL itself finds no roots there), and refused when nothing
// vouches for it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>

#include "lanbeam/platform/platform.h"
#include "lanbeam/ws_dial.h"
#include "ws/ws_fixture.h"

namespace wstest {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asked of Windows directly, so a host where the test root did not reach the
// store is told apart from a fault of ours.
bool rootStoreHolds(const char* subject) {
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) {
        return false;
    }
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, subject, nullptr);
    if (found != nullptr) {
        CertFreeCertificateContext(found);
    }
    CertCloseStore(roots, 0);
    return found != nullptr;
}

// Wine reads the host's whole CA bundle when the ROOT store is first opened
// in a process: seconds, so the limits here are generous.
asio::awaitable<lanbeam::DialResult> dialLocalhost(const TestServer& server) {
    co_return co_await lanbeam::dialWebSocket(server.url("/_tunnel/connect", "wss", "localhost"), {}, 30s);
}

// Wine fills the ROOT store from the host's CA bundle, and a root added
// through the API does not show there; scripts/test-windows therefore runs
// the tests where that bundle holds a test root, and names its files here.
TEST(WindowsTrustStore, RootInTheStoreIsTrusted) {
    auto dir = lanbeam::platform::getEnv("LANBEAM_TEST_TRUSTED_ROOT");
    if (!dir) {
        GTEST_SKIP() << "needs a test root in the Windows ROOT store (scripts/test-windows provides one)";
    }
    TlsIdentity trusted{*dir + "\\cert.pem", fileText(*dir + "\\cert.pem"), fileText(*dir + "\\key.pem")};
    ASSERT_NE(trusted.keyPem, "") << *dir;
    if (!rootStoreHolds("lanbeam test root")) {
        GTEST_SKIP() << "Wine's ROOT store lacks the test root: the host's CA bundle was not replaced";
    }
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &trusted);
        auto result = co_await dialLocalhost(server);
        EXPECT_EQ(result.error, "");
        if (!result.conn) {
            co_return;
        }
        auto [wec, wn] = co_await result.conn->Write(asio::buffer(std::string("over tls")));
        EXPECT_FALSE(wec);
        char buf[16];
        auto [rec, rn] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_FALSE(rec);
        EXPECT_EQ(std::string(buf, rn), "over tls");
        co_await result.conn->Close();
    }, 60s);
}

TEST(WindowsTrustStore, UnknownRootIsRefused) {
    TlsIdentity untrusted = makeSelfSigned("DNS:localhost");
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &untrusted);
        auto result = co_await dialLocalhost(server);
        EXPECT_FALSE(result.conn);
        EXPECT_THAT(result.error, ::testing::HasSubstr("certificate verify failed"));
    }, 60s);
}

}  // namespace
}  // namespace wstest
