// Plain TCP connections as ByteStreams, and dialling them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lanbeam/byte_stream.h"

namespace lanbeam {

std::unique_ptr<ByteStream> makeTcpStream(asio::ip::tcp::socket socket);

struct StreamResult {
    std::unique_ptr<ByteStream> stream;  // null on failure
    std::string error;                   // what failed, e.g. "connect to 10.0.0.1:80: Connection refused"
};

// Looks the host up and connects to its addresses in turn. Cancelling the
// awaiting coroutine abandons it at once, a pending name lookup included.
asio::awaitable<StreamResult> dialTcp(std::string host, std::uint16_t port);

// "host:port", with square brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, std::uint16_t port);

}  // namespace lanbeam
