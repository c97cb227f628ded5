// wss:// on Windows: the server's root is trusted when the Windows ROOT store
// holds it (OpenSSL itself finds no roots there), and refused when nothing
// vouches for it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <windows.h>

#include <atomic>
#include <filesystem>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "lanbeam/platform/platform.h"
#include "lanbeam/ws_dial.h"
#include "ws/ws_fixture.h"

namespace wstest {
namespace {

// A self-signed certificate for localhost, its own root, made in-process
// (there is no openssl program to run under Wine). Nothing trusts it.
TlsIdentity makeUntrustedRoot() {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::path(::testing::TempDir()) /
               ("untrusted-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    TlsIdentity files{(dir / "cert.pem").string(), (dir / "key.pem").string()};

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(GetTickCount64() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lanbeam test root"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    BIO* out = BIO_new_file(files.certFile.c_str(), "w");
    PEM_write_bio_X509(out, cert);
    BIO_free(out);
    out = BIO_new_file(files.keyFile.c_str(), "w");
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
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
    TlsIdentity trusted{*dir + "\\cert.pem", *dir + "\\key.pem"};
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
    TlsIdentity untrusted = makeUntrustedRoot();
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &untrusted);
        auto result = co_await dialLocalhost(server);
        EXPECT_FALSE(result.conn);
        EXPECT_THAT(result.error, ::testing::HasSubstr("certificate verify failed"));
    }, 60s);
}

}  // namespace
}  // namespace wstest
