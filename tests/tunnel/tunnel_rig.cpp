/*
 * Runs each test body as a coroutine on its own io_context under a deadline and turns a timeout or
 * a thrown exception into a gtest failure. The small awaitable helpers the tunnel tests build on
 * are here too: a timed sleep, a loopback app that hands over accepted sockets, and bounded reads.
 * Each wait that could hang races a steady_timer with the || operator, so the loser is cancelled
 * and the call returns within its limit.
 */
#include "tunnel/tunnel_rig.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tunneltest {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The loop ends when the body finishes, when the deadline passes, or when the context runs out of
// work with the body still waiting; the last two leave done false.
void run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && io.run_one_until(deadline) > 0) {
    }
    // A little more time for what the body started to wind down (closing
    // sessions); long timers are then dropped with the io_context.
    io.run_for(50ms);
    EXPECT_TRUE(done) << "the test body did not finish within " << limit.count() << " ms";
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test body threw: " << e.what();
        }
    }
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple keeps a cancelled or failed wait from throwing out of the sleep.
    co_await timer.async_wait(use_tuple);
}

// Port 0 lets the OS choose a free port; target reads the chosen port back.
RawApp::RawApp(asio::any_io_executor ex) : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}

std::string RawApp::target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

asio::awaitable<std::shared_ptr<skein::TcpConn>> RawApp::accept(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (acceptor_.async_accept(use_tuple) || timer.async_wait(use_tuple));
    // Index 1 means the timer finished first; the accept has been cancelled and no socket was
    // taken.
    if (result.index() == 1) co_return nullptr;
    auto [ec, socket] = std::move(std::get<0>(result));
    if (ec) co_return nullptr;
    co_return std::make_shared<skein::TcpConn>(std::move(socket));
}

// The acceptor is closed when it leaves scope, so the returned port no longer has a listener.
std::uint16_t closedPort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

asio::awaitable<void> write(skein::Conn& conn, std::string_view bytes) {
    co_await conn.Write(asio::buffer(bytes.data(), bytes.size()));
}

asio::awaitable<std::string> readExactly(skein::Conn& conn, std::size_t n, std::chrono::milliseconds limit) {
    std::string got;
    auto reading = [&]() -> asio::awaitable<void> {
        std::vector<char> buf(64 * 1024);
        // Each read asks for no more than the bytes still missing, so nothing past n is consumed.
        // Data is appended before the error check, so bytes that arrive together with end of
        // stream are kept.
        while (got.size() < n) {
            auto [ec, k] = co_await conn.Read(asio::buffer(buf.data(), std::min(buf.size(), n - got.size())));
            got.append(buf.data(), k);
            if (ec) co_return;
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (reading() || timer.async_wait(use_tuple));
    co_return got;
}

// Only text ended by a newline counts as a line: "a\n\nb" gives "a" and "", and the unterminated
// "b" is dropped.
std::vector<std::string> linesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (auto eol = output.find('\n'); eol != std::string::npos; eol = output.find('\n', from)) {
        lines.push_back(output.substr(from, eol - from));
        from = eol + 1;
    }
    return lines;
}

}  // namespace tunneltest
