// Helpers for skein tests: a time-limited run on a fresh io_context, loopback
// TCP pairs, a logger that keeps its lines, and a peer that speaks raw frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "skein/config.h"
#include "skein/conn.h"
#include "skein/header.h"
#include "skein/tcp_conn.h"
#include "skein/wait.h"

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)                               \
    if (!(cond)) {                                         \
        ADD_FAILURE() << "assertion failed: " #cond;       \
        co_return;                                         \
    }

namespace skein::test {

using namespace std::chrono_literals;

// Runs body on a fresh io_context. Fails the test when body does not finish
// within limit, or when work is left once it has: every session task must
// have ended by then.
void run(const std::function<asio::awaitable<void>()>& body, std::chrono::milliseconds limit = 10s);

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d);

struct TcpPair {
    std::shared_ptr<TcpConn> client;
    std::shared_ptr<TcpConn> server;
};
// Two connected sockets on 127.0.0.1.
asio::awaitable<TcpPair> tcpPair();

class LogLines : public Logger {
public:
    void Printf(std::string_view line) override { lines.emplace_back(line); }
    bool has(std::string_view line) const;
    std::size_t count(std::string_view line) const;
    std::string all() const;

    std::vector<std::string> lines;
};

// Defaults with keep-alive off (tests turn it on where they need it) and a
// logger that keeps its lines.
Config testConfig(const std::shared_ptr<LogLines>& log);

struct Frame {
    header hdr;
    std::string payload;

    std::uint8_t type() const { return hdr.MsgType(); }
    std::uint16_t flags() const { return hdr.Flags(); }
    std::uint32_t id() const { return hdr.StreamID(); }
    std::uint32_t length() const { return hdr.Length(); }
};

// The far end of a session's connection, written and read frame by frame.
// A task reads every frame as it arrives, so frames can be awaited with a
// time limit; close() ends that task.
class RawPeer {
public:
    explicit RawPeer(std::shared_ptr<Conn> conn);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    asio::awaitable<void> send(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                               std::string_view payload = {});
    // Data frame carrying payload, its length in the header.
    asio::awaitable<void> data(std::uint16_t flags, std::uint32_t id, std::string_view payload);
    asio::awaitable<void> sendBytes(std::string_view bytes);

    // The next frame, or none when the connection ended or nothing came
    // within limit.
    asio::awaitable<std::optional<Frame>> next(std::chrono::milliseconds limit = 2s);
    // True when no frame arrives within limit (the connection may stay open).
    asio::awaitable<bool> quiet(std::chrono::milliseconds limit);
    // True once the session closed the connection, within limit.
    asio::awaitable<bool> ended(std::chrono::milliseconds limit = 2s);
    asio::awaitable<void> close();
    // Stops reading from the connection (a read under way still ends), so
    // the session's writes back up; resume() reads again.
    void pause();
    void resume();

    struct State;

private:
    std::shared_ptr<State> state_;
};

std::string pattern(std::size_t n, std::uint32_t seed = 1);
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 1469598103934665603ull);

}  // namespace skein::test
