// Every Beast WebSocket and TLS template of the service lives in this file:
// they are slow to compile, so no other file instantiates them.
#include "server/transports.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace server {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds each WebSocket close handshake and each TLS shutdown; after that the socket is closed
// anyway.
constexpr auto closeLimit = std::chrono::seconds(5);

// Returns an empty string when the endpoint cannot be read.
template <class S>
std::string ipOf(S& stream) {
    error_code ec;
    auto endpoint = beast::get_lowest_layer(stream).remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

// Errors are ignored, so this can be called on a socket that is already shut down or closed.
template <class S>
void closeSocket(S& stream) {
    error_code ec;
    auto& socket = beast::get_lowest_layer(stream);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// The tunnel's byte stream: binary messages in, each Write one message out.
template <class S>
class WsConn final : public skein::Conn {
public:
    explicit WsConn(websocket::stream<S> ws, std::string remote)
        : ws_(std::move(ws)), remote_(std::move(remote)) {}

    asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    // async_read_some returns part of a message at a time. A received close maps to eof, so
    // callers see a plain end of data.
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(buf, use_tuple);
            if (ec == websocket::error::closed) {
                co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
            }
            if (ec) {
                co_return std::tuple{ec, std::size_t{0}};
            }
            if (ws_.got_text()) {
                // Only binary messages carry the tunnel; a text message is a broken peer.
                co_await Close();
                co_return std::tuple{error_code(asio::error::invalid_argument), std::size_t{0}};
            }
            // An empty message, or the end of one, carries nothing: wait for bytes.
            if (n > 0 || buf.size() == 0) {
                // A zero-length buf returns 0 right away instead of looping.
                co_return std::tuple{error_code(), n};
            }
        }
    }

    // With binary(true) and auto_fragment(false) set at accept, each Write goes out as one binary
    // message in one frame, and the full size is reported on success.
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        auto [ec, n] = co_await ws_.async_write(buf, use_tuple);
        co_return std::tuple{ec, ec ? std::size_t{0} : buf.size()};
    }

    asio::awaitable<error_code> Close() override {
        // Only the first Close runs the close handshake; later calls return not_connected.
        if (closed_) {
            co_return asio::error::not_connected;
        }
        closed_ = true;
        asio::steady_timer limit(ws_.get_executor(), closeLimit);
        // Whichever ends first, the socket is then closed and success is returned.
        co_await (ws_.async_close(websocket::close_code::normal, use_tuple) ||
                  limit.async_wait(use_tuple));
        closeSocket(ws_);
        co_return error_code();
    }

    std::optional<std::string> RemoteAddr() const override { return remote_; }

private:
    websocket::stream<S> ws_;
    std::string remote_;
    bool closed_ = false;
};

template <class S>
class StreamConn final : public PublicConn {
public:
    explicit StreamConn(S stream) : stream_(std::move(stream)), ip_(ipOf(stream_)) {}

    asio::any_io_executor get_executor() override { return stream_.get_executor(); }

    // Returns whatever has arrived, possibly fewer bytes than buf holds.
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        co_return co_await stream_.async_read_some(buf, use_tuple);
    }

    // async_write keeps writing until all of buf is sent or an error occurs.
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        co_return co_await asio::async_write(stream_, buf, use_tuple);
    }

    asio::awaitable<error_code> Close() override {
        closeSocket(stream_);
        co_return error_code();
    }

    asio::awaitable<error_code> CloseWrite() override;

    asio::awaitable<std::tuple<error_code, std::shared_ptr<skein::Conn>>>
    AcceptWebSocket(const Request& request, HeaderList extra, std::chrono::nanoseconds limit) override {
        // The address is copied before stream_ is moved into the WebSocket, which owns the
        // connection from here on; ip_ still answers RemoteIP.
        std::string remote = ip_;
        websocket::stream<S> ws(std::move(stream_));
        // The decorator adds the server name and the grant's extra headers to the upgrade
        // response.
        ws.set_option(websocket::stream_base::decorator(
            [extra = std::move(extra)](websocket::response_type& response) {
                response.set(beast::http::field::server, "lanbeam-server");
                for (const auto& [name, value] : extra) {
                    response.set(name, value);
                }
            }));
        ws.binary(true);
        ws.auto_fragment(false);
        // 0 removes Beast's message size limit, so a message of any length is accepted.
        ws.read_message_max(0);
        asio::steady_timer timer(ws.get_executor(), limit);
        // request is the head that was already parsed, so async_accept answers it without reading
        // a head from the socket again.
        auto done = co_await (ws.async_accept(request, use_tuple) || timer.async_wait(use_tuple));
        // A timer win is reported as timed_out.
        error_code ec = done.index() == 0 ? std::get<0>(std::get<0>(done)) : asio::error::timed_out;
        if (ec) {
            closeSocket(ws);
            co_return std::tuple{ec, std::shared_ptr<skein::Conn>()};
        }
        co_return std::tuple{error_code(), std::make_shared<WsConn<S>>(std::move(ws), remote)};
    }

    std::string RemoteIP() const override { return ip_; }

private:
    S stream_;
    std::string ip_;
};

template <>
asio::awaitable<error_code> StreamConn<tcp::socket>::CloseWrite() {
    error_code ec;
    // Sends only the end of the answer; the receive side stays open, so the drain in answer can
    // still read the client's remaining bytes.
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
}

// TLS cannot end one direction alone in a way every client understands, so
// the end of the answer ends the connection: close_notify, then the socket.
template <>
asio::awaitable<error_code> StreamConn<TlsStream>::CloseWrite() {
    error_code ec;
    // Aborts any read pending on the socket, such as the relay's read from the client, before
    // async_shutdown starts.
    stream_.lowest_layer().cancel(ec);
    asio::steady_timer limit(stream_.get_executor(), closeLimit);
    // The close_notify exchange gets at most closeLimit, then the socket is closed whatever the
    // outcome.
    co_await (stream_.async_shutdown(use_tuple) || limit.async_wait(use_tuple));
    closeSocket(stream_);
    co_return error_code();
}

}  // namespace

// A plain connection needs no handshake, so it is wrapped at once.
std::shared_ptr<PublicConn> plainConn(tcp::socket socket) {
    return std::make_shared<StreamConn<tcp::socket>>(std::move(socket));
}

asio::awaitable<std::tuple<error_code, std::shared_ptr<PublicConn>>>
tlsConn(tcp::socket socket, asio::ssl::context& context, std::chrono::nanoseconds limit) {
    TlsStream stream(std::move(socket), context);
    asio::steady_timer timer(stream.get_executor(), limit);
    // The handshake is raced against limit; a timeout becomes timed_out, and on any error the
    // socket is closed and no connection is returned.
    auto done = co_await (stream.async_handshake(asio::ssl::stream_base::server, use_tuple) ||
                          timer.async_wait(use_tuple));
    error_code ec = done.index() == 0 ? std::get<0>(std::get<0>(done)) : asio::error::timed_out;
    if (ec) {
        closeSocket(stream);
        co_return std::tuple{ec, std::shared_ptr<PublicConn>()};
    }
    co_return std::tuple{error_code(), std::make_shared<StreamConn<TlsStream>>(std::move(stream))};
}

std::variant<std::shared_ptr<asio::ssl::context>, std::string>
loadTlsContext(const std::string& certFile, const std::string& keyFile) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    // These options leave only TLS 1.2 or newer to negotiate.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    // The certificate chain loads first, then the key; the first failure returns a text naming its
    // file.
    if (context->use_certificate_chain_file(certFile, ec); ec) {
        return "cannot load TLS certificate " + certFile + ": " + ec.message();
    }
    if (context->use_private_key_file(keyFile, asio::ssl::context::pem, ec); ec) {
        return "cannot load TLS key " + keyFile + ": " + ec.message();
    }
    return context;
}

}  // namespace server
