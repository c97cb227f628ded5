// wss:// on Windows: the server's root is trusted when the Windows ROOT store
// holds it, and refused when nothing vouches for it.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <windows.h>
// wincrypt.h before OpenSSL: OpenSSL undefines the names they share.
#include <wincrypt.h>

#include <atomic>
#include <filesystem>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "lanbeam/ws_dial.h"
#include "ws/ws_fixture.h"

namespace wstest {
namespace {

struct TestRoot {
    TlsIdentity files;
    std::string der;
};

// A self-signed certificate for localhost, its own root, made in-process
// (there is no openssl program to run under Wine).
TestRoot makeRoot() {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::path(::testing::TempDir()) /
               ("trust-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    TestRoot root{{(dir / "cert.pem").string(), (dir / "key.pem").string()}, {}};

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

    BIO* out = BIO_new_file(root.files.certFile.c_str(), "w");
    PEM_write_bio_X509(out, cert);
    BIO_free(out);
    out = BIO_new_file(root.files.keyFile.c_str(), "w");
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    root.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return root;
}

// The root in the current user's ROOT store for the scope's lifetime.
// (Under Wine this needs no confirmation; on Windows a dialog would ask.)
class TrustedByWindows {
public:
    explicit TrustedByWindows(const std::string& der) : store_(CertOpenSystemStoreW(0, L"ROOT")) {
        EXPECT_NE(store_, nullptr);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     &added_));
    }
    ~TrustedByWindows() {
        if (added_ != nullptr) {
            CertDeleteCertificateFromStore(added_);
        }
        CertCloseStore(store_, 0);
    }
    TrustedByWindows(const TrustedByWindows&) = delete;
    TrustedByWindows& operator=(const TrustedByWindows&) = delete;

private:
    HCERTSTORE store_;
    PCCERT_CONTEXT added_ = nullptr;
};

asio::awaitable<lanbeam::DialResult> dialLocalhost(const TestServer& server) {
    co_return co_await lanbeam::dialWebSocket(server.url("/_tunnel/connect", "wss", "localhost"), {}, 10s);
}

TEST(WindowsTrustStore, RootInTheStoreIsTrusted) {
    TestRoot root = makeRoot();
    TrustedByWindows trusted(root.der);
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &root.files);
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
    });
}

TEST(WindowsTrustStore, UnknownRootIsRefused) {
    TestRoot root = makeRoot();
    run([&]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer(), &root.files);
        auto result = co_await dialLocalhost(server);
        EXPECT_FALSE(result.conn);
        EXPECT_THAT(result.error, ::testing::HasSubstr("certificate verify failed"));
    });
}

}  // namespace
}  // namespace wstest
