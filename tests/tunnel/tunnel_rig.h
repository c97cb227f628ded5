// Helpers for the tunnel tests: a time-limited run on a fresh io_context and
// a local app whose bytes the test writes itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "skein/tcp_conn.h"

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                              \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

namespace tunneltest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs body on a fresh io_context; fails the test when it does not finish
// within limit. Tasks still running shortly afterwards are dropped.
void run(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit = 10s);

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

// A local app that hands each accepted connection to the test.
class RawApp {
public:
    explicit RawApp(asio::any_io_executor ex);
    std::string target() const;  // 127.0.0.1:port
    // The next accepted connection; null when none comes within limit.
    asio::awaitable<std::shared_ptr<skein::TcpConn>> accept(std::chrono::milliseconds limit = 2s);

private:
    asio::ip::tcp::acceptor acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closedPort();

asio::awaitable<void> write(skein::Conn& conn, std::string_view bytes);
// Exactly n bytes, or what arrived before the end, an error or the limit.
asio::awaitable<std::string> readExactly(skein::Conn& conn, std::size_t n, std::chrono::milliseconds limit = 2s);

// The console lines in captured output.
std::vector<std::string> linesOf(const std::string& output);

}  // namespace tunneltest
