// The tunnel's WebSocket on the service side, read as raw frames by a
// client on loopback: how writes become messages.
#include <array>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

TEST(ServiceWebSocket, WriteMoreJoinsTheNextWritesMessage) {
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

        const std::string header = pattern(12, 1), body = pattern(300000, 2), big = pattern(100, 3);
        // Header + body: one message. A 100-byte piece is too large to hold,
        // then a body alone: two messages.
        for (const std::string* piece : {&header, &body, &big, &body}) {
            std::tuple<error_code, std::size_t> written;
            if (piece == &body) {
                written = co_await ws->Write(asio::buffer(*piece));
            } else {
                written = co_await ws->WriteMore(asio::buffer(*piece));
            }
            EXPECT_FALSE(std::get<0>(written));
            EXPECT_EQ(std::get<1>(written), piece->size());
        }

        auto first = co_await readMessage(client, pending);
        auto second = co_await readMessage(client, pending);
        auto third = co_await readMessage(client, pending);
        EXPECT_TRUE(first && *first == header + body) << "header and body not one message, in order";
        EXPECT_TRUE(second && *second == big);
        EXPECT_TRUE(third && *third == body);
        finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(20s);
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace server
