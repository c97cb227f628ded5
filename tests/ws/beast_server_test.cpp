// Normal flows against Beast's WebSocket server on loopback: a second,
// independent implementation of the protocol on the other end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "lanbeam/ws_dial.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<tcp::socket>;
// Completion token that hands back the error code (and any result) as a tuple instead of throwing,
// so every accept, read and write below checks its own error and ends quietly on it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Accepts connections and runs behaviour on each upgraded stream.
class BeastServer {
public:
    using Behaviour = std::function<asio::awaitable<void>(WsStream&)>;

    // Binds to port 0 on loopback so the system picks a free port, and starts accepting at once,
    // so url() can be dialled right after construction.
    BeastServer(asio::any_io_executor ex, Behaviour behaviour)
        : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), behaviour_(std::move(behaviour)) {
        asio::co_spawn(ex, acceptLoop(), asio::detached);
    }
    // Closing the acceptor makes the pending async_accept fail, which ends acceptLoop; the error
    // from close itself is of no use here and is dropped.
    ~BeastServer() {
        error_code ignored;
        acceptor_.close(ignored);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    // Each accepted socket gets its own detached serve coroutine, so one slow behaviour does not
    // hold up the next connection; any accept error, including the one the destructor causes, ends
    // the loop.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) {
                co_return;
            }
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }
    // binary(true) makes Beast send binary frames, which the client expects; read_message_max(0)
    // lifts Beast's message size limit so the 3 MiB message below is read whole; the behaviour
    // runs only after a successful upgrade.
    asio::awaitable<void> serve(tcp::socket socket) {
        WsStream ws(std::move(socket));
        ws.binary(true);
        ws.read_message_max(0);
        auto [ec] = co_await ws.async_accept(use_tuple);
        if (!ec) {
            co_await behaviour_(ws);
        }
    }

    tcp::acceptor acceptor_;
    Behaviour behaviour_;
};

// What the server saw for one message: whether Beast marked it binary, and its payload.
struct Message {
    bool binary;
    std::string payload;
};

// Echo server: each message read is recorded and written back. The client writes three payloads,
// one Write each, and expects three binary messages, the echoes back in order, and a prompt close
// handshake that ends the server's read with websocket::error::closed.
TEST(BeastServer, MessagesAndTheirEchoes) {
    run([]() -> asio::awaitable<void> {
        std::vector<Message> seen;
        error_code endedWith;
        auto ex = co_await asio::this_coro::executor;
        BeastServer server(ex, [&](WsStream& ws) -> asio::awaitable<void> {
            for (;;) {
                beast::flat_buffer buffer;
                auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
                if (ec) {
                    endedWith = ec;
                    co_return;
                }
                seen.push_back({ws.got_binary(), beast::buffers_to_string(buffer.data())});
                co_await ws.async_write(buffer.data(), use_tuple);
            }
        });
        auto result = co_await lanbeam::dialWebSocket(server.url(), {}, 5s);
        EXPECT_EQ(result.error, "");
        if (!result.conn) {
            co_return;
        }
        // Sizes of 12, 300 and 3 << 20 = 3,145,728 bytes.
        const std::string header(12, 'H'), body(300, 'B'), big(3 << 20, 'G');
        for (const auto* payload : {&header, &body, &big}) {
            co_await result.conn->Write(asio::buffer(*payload));
        }
        std::string echoed;
        std::vector<char> buf(100000);
        // The echoes arrive as one byte stream; with a 100000-byte buffer the 3 MiB echo takes at
        // least 32 reads, so the loop stops on the summed size, 3,146,040 bytes.
        while (echoed.size() < header.size() + body.size() + big.size()) {
            auto [ec, n] = co_await result.conn->Read(asio::buffer(buf));
            if (ec) {
                ADD_FAILURE() << ec.message();
                break;
            }
            echoed.append(buf.data(), n);
        }
        EXPECT_TRUE(echoed == header + body + big);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await result.conn->Close());
        // Finishing well under a second shows the server answered the close frame rather than
        // Close waiting out a limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the close handshake completed";
        EXPECT_EQ(seen.size(), 3u);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_TRUE(seen[i].binary);
        }
        if (seen.size() == 3) {
            EXPECT_EQ(seen[0].payload, header);
            EXPECT_EQ(seen[1].payload, body);
            // Only the size is compared here; the content of the big payload was already checked
            // through the echo.
            EXPECT_EQ(seen[2].payload.size(), big.size());
        }
        EXPECT_EQ(endedWith, websocket::error::closed);
    });
}

// The server pings and then waits in a read; the client's answer must come while its own Read is
// pending, and the server's pong handler then sends a message that completes that Read.
TEST(BeastServer, PingGetsItsPongWhileAReadWaits) {
    run([]() -> asio::awaitable<void> {
        std::string pong;
        auto ex = co_await asio::this_coro::executor;
        BeastServer server(ex, [&](WsStream& ws) -> asio::awaitable<void> {
            ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong) {
                    pong = std::string(payload);
                    // Started without waiting from inside the control callback; the string literal
                    // outlives the write.
                    ws.async_write(asio::buffer("pong seen", 9), [](error_code, std::size_t) {});
                }
            });
            co_await ws.async_ping("are you there", use_tuple);
            beast::flat_buffer buffer;
            // This read is what takes in the client's pong and so runs the callback; it then waits
            // until the client closes.
            co_await ws.async_read(buffer, use_tuple);
        });
        auto result = co_await lanbeam::dialWebSocket(server.url(), {}, 5s);
        if (!result.conn) {
            ADD_FAILURE() << result.error;
            co_return;
        }
        char buf[16];
        auto [ec, n] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n), "pong seen");
        EXPECT_EQ(pong, "are you there");
        co_await result.conn->Close();
    });
}

// The server sends a message, then a close with going_away and "maintenance"; the client reads the
// message, then end of stream, and its echoed close is what the server's async_close receives.
TEST(BeastServer, ServerCloseEndsTheStream) {
    run([]() -> asio::awaitable<void> {
        websocket::close_reason echoed;
        auto ex = co_await asio::this_coro::executor;
        BeastServer server(ex, [&](WsStream& ws) -> asio::awaitable<void> {
            co_await ws.async_write(asio::buffer("last words", 10), use_tuple);
            co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "maintenance"),
                                    use_tuple);
            // After async_close, reason() holds the close reason the peer sent back, so the checks
            // below test the client's echo.
            echoed = ws.reason();
        });
        auto result = co_await lanbeam::dialWebSocket(server.url(), {}, 5s);
        if (!result.conn) {
            ADD_FAILURE() << result.error;
            co_return;
        }
        char buf[16];
        auto [ec1, n1] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n1), "last words");
        auto [ec2, n2] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_EQ(ec2, asio::error::eof);
        // A latch nothing sets, used as a pause of about 100 ms so the server coroutine can finish
        // its close and record the echo before it is checked.
        Latch settle(co_await asio::this_coro::executor);
        co_await settle.wait(100ms);
        EXPECT_EQ(echoed.code, websocket::close_code::going_away);
        EXPECT_EQ(std::string(echoed.reason.data(), echoed.reason.size()), "maintenance");
    });
}

}  // namespace
}  // namespace wstest
