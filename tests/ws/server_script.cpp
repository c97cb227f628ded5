#include "ws/server_script.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lanbeam/tcp_stream.h"
#include "lanbeam/with_timeout.h"
#include "lanbeam/ws_dial.h"

namespace wstest {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

std::string frameBytes(std::uint8_t opcode, std::string_view payload, bool fin, std::uint8_t rsv,
                       std::optional<std::array<std::uint8_t, 4>> mask) {
    lanbeam::ws::FrameHeader h;
    h.fin = fin;
    h.rsv = rsv;
    h.opcode = opcode;
    h.length = payload.size();
    h.masked = mask.has_value();
    if (mask) {
        h.mask = *mask;
    }
    std::uint8_t head[lanbeam::ws::maxHeaderSize];
    std::string out(reinterpret_cast<char*>(head), lanbeam::ws::encodeHeader(h, head));
    std::string body(payload);
    if (mask) {
        lanbeam::ws::applyMask({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, *mask, 0);
    }
    return out + body;
}

asio::awaitable<std::optional<ClientFrame>> readClientFrame(ServerConn& conn) {
    auto more = [&]() -> asio::awaitable<bool> {
        char chunk[65536];
        auto [ec, n] = co_await conn.stream->async_read_some(asio::buffer(chunk), use_tuple);
        conn.early.append(chunk, n);
        co_return !ec;
    };
    for (;;) {
        auto decoded = lanbeam::ws::decodeHeader(
            {reinterpret_cast<const std::uint8_t*>(conn.early.data()), conn.early.size()});
        if (decoded.status == lanbeam::ws::HeaderDecode::ok &&
            conn.early.size() >= decoded.size + decoded.header.length) {
            ClientFrame frame{decoded.header, conn.early.substr(decoded.size, decoded.header.length)};
            conn.early.erase(0, decoded.size + decoded.header.length);
            if (frame.header.masked) {
                lanbeam::ws::applyMask(
                    {reinterpret_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()},
                    frame.header.mask, 0);
            }
            co_return frame;
        }
        if (!co_await more()) {
            co_return std::nullopt;
        }
    }
}

std::pair<int, std::string> closeOf(const ClientFrame& frame) {
    if (frame.payload.size() < 2) {
        return {0, ""};
    }
    const auto& p = frame.payload;
    return {(static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]), p.substr(2)};
}

TestServer::Handler upgradeThen(std::function<asio::awaitable<void>(ServerConn&)> script) {
    return [script](ServerConn& conn) -> asio::awaitable<void> {
        if (co_await conn.readRequest() && !co_await conn.send(conn.upgradeAnswer())) {
            co_await script(conn);
        }
    };
}

asio::awaitable<std::shared_ptr<skein::Conn>> dialOk(const TestServer& server, const std::string& path) {
    auto result = co_await lanbeam::dialWebSocket(server.url(path), {}, 5s);
    EXPECT_EQ(result.error, "");
    co_return result.conn;
}

asio::awaitable<std::shared_ptr<lanbeam::wsConn>> rawClient(const TestServer& server,
                                                            lanbeam::WsConnLimits limits) {
    auto dialled = co_await lanbeam::dialTcp("127.0.0.1", server.port());
    EXPECT_EQ(dialled.error, "");
    co_return std::make_shared<lanbeam::wsConn>(std::move(dialled.stream), "", lanbeam::ws::Role::client, limits);
}

asio::awaitable<bool> Latch::wait(std::chrono::milliseconds limit) {
    if (!set_) {
        co_await lanbeam::withTimeout(timer_.async_wait(use_tuple), limit);
    }
    co_return set_;
}

}  // namespace wstest
