/*
 * Wraps any ByteStream in a TLS layer and runs the handshake in either role. startTls builds a
 * client context (TLS 1.2 minimum, system trust roots, peer verification, an http/1.1 ALPN offer),
 * binds the expected server name to the connection, and hands back the TlsStream only after a
 * successful handshake. acceptTls builds a server context from PEM texts and installs an ALPN
 * callback that copies the client's offer into the result. It then runs the handshake and reports
 * the SNI name whether or not the handshake succeeded. In both roles the TlsStream owns the lower
 * stream and the context, so the returned ByteStream keeps alive everything the encryption depends
 * on.
 */
#include "lanbeam/tls_stream.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lanbeam/platform/platform.h"

namespace lanbeam {

namespace {

namespace ssl = asio::ssl;
// With this completion token a co_await yields the error code as a tuple element instead of
// throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// lower_ and context_ are declared before tls_, so both are built before tls_ binds to them;
// destruction runs in reverse, so tls_ goes first while both still exist.
class TlsStream final : public ByteStream {
public:
    TlsStream(std::unique_ptr<ByteStream> lower, ssl::context context)
        : lower_(std::move(lower)), context_(std::move(context)), tls_(*lower_, context_) {}

    executor_type get_executor() override { return lower_->get_executor(); }
    // Closes only the lower stream and sends no TLS close_notify; an orderly end goes through
    // shutdown().
    void close() override { lower_->close(); }
    // Needed before the handshake to set the name checks, and after it to read the verify result
    // and the SNI name.
    SSL* native() { return tls_.native_handle(); }

    asio::awaitable<error_code> handshake(ssl::stream_base::handshake_type role) {
        // A failed handshake comes back as a non-zero error_code rather than an exception.
        auto [ec] = co_await tls_.async_handshake(role, use_tuple);
        co_return ec;
    }

protected:
    // Reads decrypt data that tls_ pulls from lower_; writes below encrypt before passing bytes
    // down.
    void readSome(asio::mutable_buffer buf, IoHandler handler) override {
        tls_.async_read_some(buf, std::move(handler));
    }
    void writeSome(asio::const_buffer buf, IoHandler handler) override {
        tls_.async_write_some(buf, std::move(handler));
    }
    void shutdown(DoneHandler handler) override { tls_.async_shutdown(std::move(handler)); }

private:
    std::unique_ptr<ByteStream> lower_;
    ssl::context context_;
    ssl::stream<ByteStream&> tls_;
};

ssl::context clientContext() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    platform::addSystemTrustRoots(context.native_handle());
    // With verify_peer the handshake fails when the server's chain does not lead to one of the
    // roots added above.
    context.set_verify_mode(ssl::verify_peer);
    // ALPN wire form: each name is preceded by its length byte; sizeof - 1 leaves out the NUL the
    // string literal adds.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context.native_handle(), alpn, sizeof(alpn) - 1);
    return context;
}

// Name the server for SNI (never for an IP address) and make OpenSSL check
// the certificate against it.
bool expectServer(SSL* ssl, const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) {
        // Only the IP check is set here, and the connection sends no SNI.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    // Both the SNI name and the host-name check must be set; if setting SNI fails, the && skips
    // the check and false is returned.
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string handshakeError(SSL* ssl, error_code ec) {
    // Read first because a rejected certificate also aborts the handshake with a less specific
    // error code.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    // The server hung up during the handshake, either cleanly or without a TLS close.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        return "connection closed by the server";
    }
    return ec.message();
}

// The server's choice: http/1.1 when offered; the offer is kept for the caller.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                   unsigned int inLen, void* offer) {
    // Copied before the match, so the caller learns the client's offer even when no protocol is
    // chosen.
    static_cast<std::string*>(offer)->assign(reinterpret_cast<const char*>(in), inLen);
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* selected = nullptr;
    // Any result other than NEGOTIATED means the client's list has no http/1.1.
    if (SSL_select_next_proto(&selected, outLen, ours, sizeof(ours) - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
        // With NOACK OpenSSL goes on with the handshake and no protocol is chosen, instead of
        // failing it.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// Returns nullopt when the chain or the key cannot be loaded; alpnOffer must outlive the
// handshake, because the callback writes to it.
std::optional<ssl::context> serverContext(const std::string& certPem, const std::string& keyPem,
                                          std::string& alpnOffer) {
    ssl::context context(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    error_code ec;
    context.use_certificate_chain(asio::buffer(certPem), ec);
    if (!ec) {
        // The key is tried only after the chain loaded, so ec holds the first failure.
        context.use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
    }
    if (ec) {
        return std::nullopt;
    }
    // The callback's last argument is the address of alpnOffer.
    SSL_CTX_set_alpn_select_cb(context.native_handle(), selectProtocol, &alpnOffer);
    return context;
}

}  // namespace

asio::awaitable<StreamResult> startTls(std::unique_ptr<ByteStream> stream, std::string host) {
    auto tls = std::make_unique<TlsStream>(std::move(stream), clientContext());
    if (!expectServer(tls->native(), host)) {
        // Fails before any bytes are sent when the name checks cannot be set.
        co_return StreamResult{nullptr, "TLS setup for " + host + " failed"};
    }
    if (auto ec = co_await tls->handshake(ssl::stream_base::client)) {
        co_return StreamResult{nullptr, "TLS handshake with " + host + ": " + handshakeError(tls->native(), ec)};
    }
    // An empty error text marks success.
    co_return StreamResult{std::move(tls), ""};
}

asio::awaitable<TlsAccepted> acceptTls(std::unique_ptr<ByteStream> stream, std::string certPem,
                                       std::string keyPem) {
    TlsAccepted accepted;
    // The callback gets the address of accepted.alpnOffer, so the handshake fills the returned
    // struct directly.
    auto context = serverContext(certPem, keyPem, accepted.alpnOffer);
    if (!context) {
        accepted.error = "unusable certificate or key";
        co_return accepted;
    }
    auto tls = std::make_unique<TlsStream>(std::move(stream), std::move(*context));
    const auto ec = co_await tls->handshake(ssl::stream_base::server);
    // The offer's storage ends with this call; nothing may write to it later.
    SSL_CTX_set_alpn_select_cb(SSL_get_SSL_CTX(tls->native()), nullptr, nullptr);
    // Read even after a failed handshake, so the caller can see which name the client asked for.
    const char* name = SSL_get_servername(tls->native(), TLSEXT_NAMETYPE_host_name);
    accepted.serverName = name ? name : "";
    if (ec) {
        accepted.error = "TLS handshake: " + ec.message();
        co_return accepted;
    }
    // The stream is set only on success; on any failure it stays null and error is filled.
    accepted.stream = std::move(tls);
    co_return accepted;
}

}  // namespace lanbeam
