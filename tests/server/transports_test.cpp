// The tunnel's WebSocket on the service side, read as raw frames by a
// client on loopback: how writes become messages.
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/transports.h"

namespace server {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

Request upgradeRequest() {
    Request request(http::verb::get, "/_tunnel/connect", 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    return request;
}

// The payload of the next unmasked binary message with FIN; nullopt on
// anything else.
asio::awaitable<std::optional<std::string>> readMessage(tcp::socket& s, asio::streambuf& pending) {
    auto take = [&](std::size_t n) -> asio::awaitable<std::optional<std::string>> {
        if (pending.size() < n) {
            auto [ec, got] = co_await asio::async_read(s, pending, asio::transfer_exactly(n - pending.size()), use_tuple);
            if (ec) co_return std::nullopt;
        }
        std::string bytes(static_cast<const char*>(pending.data().data()), n);
        pending.consume(n);
        co_return bytes;
    };
    auto head = co_await take(2);
    if (!head || static_cast<std::uint8_t>((*head)[0]) != 0x82 || ((*head)[1] & 0x80)) co_return std::nullopt;
    std::uint64_t length = (*head)[1] & 0x7F;
    if (length >= 126) {
        auto extended = co_await take(length == 126 ? 2 : 8);
        if (!extended) co_return std::nullopt;
        length = 0;
        for (unsigned char c : *extended) length = length << 8 | c;
    }
    co_return co_await take(static_cast<std::size_t>(length));
}

// A masked client frame with a payload below 64 KiB.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    f.append(mask.begin(), mask.end());
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Runs test with the service's end of a fresh WebSocket and the raw client
// socket, the answer to the upgrade already read off it.
void withWebSocket(std::function<asio::awaitable<void>(skein::Conn&, tcp::socket&, asio::streambuf&)> test) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        tcp::socket client(io);
        co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
        // Named first: g++ 12 destroys temporaries beside a co_await twice.
        auto conn = plainConn(std::move(accepted));
        const Request request = upgradeRequest();
        HeaderList extra;
        auto [ec, ws] = co_await conn->AcceptWebSocket(request, extra, 5s);
        if (ec) {
            ADD_FAILURE() << ec.message();
            co_return;
        }
        asio::streambuf pending;
        auto [rec, n] = co_await asio::async_read_until(client, pending, "\r\n\r\n", use_tuple);
        EXPECT_FALSE(rec);
        pending.consume(n);
        co_await test(*ws, client, pending);
        finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(20s);
    EXPECT_TRUE(finished);
}

TEST(ServiceWebSocket, EachWriteIsOneMessage) {
    withWebSocket([](skein::Conn& ws, tcp::socket& client, asio::streambuf& pending) -> asio::awaitable<void> {
        // A run of multiplexer frames is one Write: it must not be split.
        const std::string pieces[] = {pattern(12, 1), pattern(300000, 2), pattern(100, 3)};
        for (const auto& piece : pieces) {
            auto [ec, n] = co_await ws.Write(asio::buffer(piece));
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, piece.size());
        }
        for (const auto& piece : pieces) {
            auto message = co_await readMessage(client, pending);
            EXPECT_TRUE(message && *message == piece) << "message of " << piece.size() << " bytes";
        }
    });
}

// Message boundaries mean nothing to the multiplexer: several frames in one
// message, a frame split across messages or fragments, and empty messages
// all read as one stream of bytes.
TEST(ServiceWebSocket, ReadsMessagesAsOneByteStream) {
    withWebSocket([](skein::Conn& ws, tcp::socket& client, asio::streambuf&) -> asio::awaitable<void> {
        const std::string frames = pattern(12, 4) + pattern(5000, 5) + pattern(12, 6);
        const std::string wire = clientFrame(2, frames.substr(0, 5012)) + clientFrame(2, "") +
                                 clientFrame(2, frames.substr(5012, 5), false) + clientFrame(9, "ping") +
                                 clientFrame(0, frames.substr(5017), true) +
                                 clientFrame(8, std::string("\x03\xe8", 2));
        co_await asio::async_write(client, asio::buffer(wire), asio::use_awaitable);
        // The service ends the closing handshake when the client drops the
        // connection, after the pong and the close echo.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&client]() -> asio::awaitable<void> {
            char sink[256];
            for (;;) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), use_tuple);
                if (ec) break;
            }
            client.close();
        }, asio::detached);
        std::string got;
        char buf[1000];
        for (;;) {
            auto [ec, n] = co_await ws.Read(asio::buffer(buf));
            if (ec) {
                EXPECT_EQ(ec, asio::error::eof) << ec.message();
                break;
            }
            EXPECT_GT(n, 0u);
            got.append(buf, n);
        }
        EXPECT_TRUE(got == frames) << got.size() << " bytes read of " << frames.size();
        co_await ws.Close();
    });
}

}  // namespace
}  // namespace server
