// Writing WebSocket server behaviour byte by byte: frames as a server sends
// them, frames as the client sent them, and a latch to wait for a script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanbeam/ws_frames.h"
#include "ws/ws_fixture.h"

namespace wstest {

// One frame, unmasked unless mask is given.
std::string frameBytes(std::uint8_t opcode, std::string_view payload, bool fin = true, std::uint8_t rsv = 0,
                       std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);

struct ClientFrame {
    lanbeam::ws::FrameHeader header;
    std::string payload;  // unmasked
};

// Reads one frame that the client sent; nullopt when the connection ended.
asio::awaitable<std::optional<ClientFrame>> readClientFrame(ServerConn& conn);

// The close code and reason of a close frame's payload ("" and 0 when empty).
std::pair<int, std::string> closeOf(const ClientFrame& frame);

// Answers the upgrade correctly, then runs script on the raw connection.
TestServer::Handler upgradeThen(std::function<asio::awaitable<void>(ServerConn&)> script);

// Opens a WebSocket to the server (failing the test when that fails).
asio::awaitable<std::shared_ptr<skein::Conn>> dialOk(const TestServer& server, const std::string& path = "/");

// A client wsConn over a plain TCP connection to the server, without the
// opening handshake: for limits shorter than the dial's defaults.
asio::awaitable<std::shared_ptr<lanbeam::wsConn>> rawClient(const TestServer& server, lanbeam::WsConnLimits limits);

// Set once; waiting wakes when it is set.
class Latch {
public:
    explicit Latch(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    void set() {
        set_ = true;
        timer_.cancel();
    }
    bool isSet() const { return set_; }
    // True when set within limit.
    asio::awaitable<bool> wait(std::chrono::milliseconds limit = 5000ms);

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace wstest
