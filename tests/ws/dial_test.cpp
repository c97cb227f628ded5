// The opening handshake against loopback servers: what is sent, which
// answers open the connection, and how each refusal reads.
#include <gtest/gtest.h>

#include "lanbeam/ws_dial.h"
#include "ws/ws_fixture.h"

namespace wstest {
namespace {

TEST(Dial, OpensConnectionThatCarriesBytesBothWays) {
    run([]() -> asio::awaitable<void> {
        TestServer server(co_await asio::this_coro::executor, echoServer());
        auto result = co_await lanbeam::dialWebSocket(server.url("/_tunnel/connect"), {}, 5s);
        EXPECT_EQ(result.error, "");
        EXPECT_TRUE(result.conn);
        EXPECT_TRUE(result.response);
        if (!result.conn) {
            co_return;
        }
        EXPECT_EQ(result.response->status, 101);
        auto [wec, wn] = co_await result.conn->Write(asio::buffer(std::string("hello")));
        EXPECT_FALSE(wec);
        EXPECT_EQ(wn, 5u);
        char buf[16];
        auto [rec, rn] = co_await result.conn->Read(asio::buffer(buf));
        EXPECT_FALSE(rec);
        EXPECT_EQ(std::string(buf, rn), "hello");
        EXPECT_FALSE(co_await result.conn->Close());
    });
}

}  // namespace
}  // namespace wstest
