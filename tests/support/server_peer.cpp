/*
 * Acts as the tunnel client in tests. Connect dials a loopback port, upgrades to a WebSocket on
 * /_tunnel/connect, records the response status and headers, then runs a skein session in its
 * server role over that WebSocket. Connect returns a peer even when a step fails, so tests check
 * status, headers and Ended. Each accepted stream is echoed back unless its first bytes form a
 * close message, which records a reason and closes the session.
 */
#include "support/server_peer.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "skein/session.h"
#include "skein/stream.h"

namespace testsupport {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The client side of the tunnel's WebSocket as a byte stream.
class ClientWsConn final : public skein::Conn {
public:
    explicit ClientWsConn(websocket::stream<tcp::socket> ws) : ws_(std::move(ws)) {}

    asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        for (;;) {
            auto [ec, n] = co_await ws_.async_read_some(buf, use_tuple);
            // A close frame from the other side becomes end of file, which readers take as a
            // normal end.
            if (ec == websocket::error::closed) {
                co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
            }
            // Reads that give neither bytes nor an error are retried, so callers never see a zero
            // count without an error.
            if (ec || n > 0) {
                co_return std::tuple{ec, n};
            }
        }
    }

    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        co_return co_await ws_.async_write(buf, use_tuple);
    }

    asio::awaitable<error_code> Close() override {
        error_code ec;
        // Closes the TCP socket directly, without a WebSocket close frame.
        beast::get_lowest_layer(ws_).close(ec);
        co_return ec;
    }

private:
    websocket::stream<tcp::socket> ws_;
};

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

asio::awaitable<std::shared_ptr<TunnelPeer>>
TunnelPeer::Connect(asio::any_io_executor executor, unsigned short port, PeerHeaders extra) {
    auto peer = std::make_shared<TunnelPeer>();
    websocket::stream<tcp::socket> ws(executor);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (cec) {
        co_return peer;
    }
    ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& request) {
        for (const auto& [name, value] : extra) {
            request.set(name, value);
        }
    }));
    // Messages are binary and unfragmented, so each Write goes out as one message, and incoming
    // messages have no size limit.
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(0);
    websocket::response_type response;
    auto [hec] = co_await ws.async_handshake(response, "localhost:" + std::to_string(port),
                                            "/_tunnel/connect", use_tuple);
    // Status and headers are kept even when the handshake fails, so a refused upgrade still
    // records its status. Names are lowercased, so lookups such as the one in Name use a single
    // spelling.
    peer->status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        peer->headers.emplace(lower(std::string(field.name_string())), std::string(field.value()));
    }
    if (hec) {
        co_return peer;
    }
    peer->conn_ = std::make_shared<ClientWsConn>(std::move(ws));
    auto config = skein::DefaultConfig();
    config.LogOutput = skein::DiscardOutput();
    auto [sec, session] = skein::Session::Server(peer->conn_, config);
    if (sec) {
        // Status 0 marks a handshake that passed but a session that could not start.
        peer->status = 0;
        co_return peer;
    }
    peer->session_ = session;
    // The coroutine runs detached; serve keeps the peer alive by itself.
    asio::co_spawn(executor, peer->serve(), asio::detached);
    co_return peer;
}

std::string TunnelPeer::Name() const {
    auto url = headers.find("x-tunnel-url");
    if (url == headers.end()) {
        return "";
    }
    auto start = url->second.find("://");
    auto rest = url->second.substr(start == std::string::npos ? 0 : start + 3);
    return rest.substr(0, rest.find('.'));
}

asio::awaitable<void> TunnelPeer::serve() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, stream] = co_await session_->AcceptStream();
        if (ec) {
            co_return;
        }
        ++streamsServed;
        asio::co_spawn(stream->get_executor(), serveStream(stream), asio::detached);
    }
}

asio::awaitable<void> TunnelPeer::serveStream(std::shared_ptr<skein::Conn> stream) {
    auto self = shared_from_this();
    // The string is built with an explicit length so the leading NUL byte is kept.
    static const std::string closePrefix("\0tunnel-close ", 14);
    std::array<char, 16384> buf;
    std::string first;
    bool echoing = false;
    for (;;) {
        auto [ec, n] = co_await stream->Read(asio::buffer(buf));
        if (ec) {
            break;
        }
        if (!echoing) {
            first.append(buf.data(), n);
            // Bytes are gathered while they still match the start of the prefix; a first read of a
            // single NUL byte, for example, waits for more.
            if (first.size() < closePrefix.size() && closePrefix.starts_with(first)) {
                continue;  // could still become a close message
            }
            if (first.starts_with(closePrefix)) {
                auto end = first.find('\n');
                if (end == std::string::npos) {
                    continue;
                }
                auto reason = first.substr(closePrefix.size(), end - closePrefix.size());
                // For example, the prefix followed by "idle \r\n" records "idle".
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == ' ')) {
                    reason.pop_back();
                }
                closeReasons.push_back(reason);
                co_await stream->Close();
                co_await session_->Close();
                co_return;
            }
            // Anything else switches the stream to echoing for good, starting with every byte
            // gathered so far.
            echoing = true;
            auto [wec, written] = co_await stream->Write(asio::buffer(first));
            if (wec) {
                break;
            }
            continue;
        }
        auto [wec, written] = co_await stream->Write(asio::buffer(buf.data(), n));
        if (wec) {
            break;
        }
    }
    co_await stream->Close();
}

asio::awaitable<void> TunnelPeer::Wait() {
    if (session_) {
        co_await session_->Wait();
    }
}

asio::awaitable<void> TunnelPeer::Close() {
    if (session_) {
        co_await session_->Close();
    }
}

bool TunnelPeer::Ended() const {
    return !session_ || session_->IsClosed();
}

asio::awaitable<void> TunnelPeer::SendRaw(std::string bytes) {
    // Writes straight to the WebSocket the session runs on, outside any stream. bytes is a copy
    // held in the coroutine frame until the write ends.
    co_await conn_->Write(asio::buffer(bytes));
}

}  // namespace testsupport
