// A stand-in for the tunnel service on loopback: it answers the opening
// handshake as a test scripts it, runs the connecting side of the
// multiplexer, opens streams, and relays a public TCP port through them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "skein/session.h"
#include "skein/stream.h"

namespace tunneltest {

namespace asio = boost::asio;

// The service's answer to one handshake.
struct Answer {
    int status = 101;
    std::string reason = "Switching Protocols";
    std::string body;                                         // refusals only
    std::vector<std::pair<std::string, std::string>> fields;  // extra response header fields
    bool silent = false;                                      // read the request, never answer
};

Answer accept(std::vector<std::pair<std::string, std::string>> fields = {});
Answer refuse(int status, std::string reason, std::string body = "");

// One handshake request as received.
struct Handshake {
    std::string head;
    // The first value of a field, "" when absent; names without letter case.
    std::string field(std::string_view name) const;
    bool has(std::string_view name) const;
};

class TunnelService {
public:
    explicit TunnelService(asio::any_io_executor ex);
    ~TunnelService();
    TunnelService(const TunnelService&) = delete;
    TunnelService& operator=(const TunnelService&) = delete;

    // Answers for the handshakes in turn; the last one repeats.
    void script(std::vector<Answer> answers);

    std::string server() const;      // for --server: http://127.0.0.1:port
    std::string connectURL() const;  // ws://127.0.0.1:port/_tunnel/connect
    std::uint16_t publicPort() const;

    std::vector<Handshake> handshakes() const;

    // The multiplexer session of the n-th accepted tunnel (from 0), once the
    // client runs its end too.
    asio::awaitable<std::shared_ptr<skein::Session>> tunnel(std::size_t n = 0);
    // Opens a stream on the newest tunnel and writes bytes on it.
    asio::awaitable<std::shared_ptr<skein::Stream>> openWith(std::string bytes);
    // Cuts the newest tunnel's connection without a goodbye.
    asio::awaitable<void> drop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Reads until the peer ends the stream (or the limit passes).
asio::awaitable<std::string> readAll(skein::Conn& conn, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tunneltest
