// A TCP socket seen as a skein connection.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "skein/conn.h"

namespace skein {

class TcpConn final : public Conn {
public:
    // Turns Nagle's algorithm off: a session writes a frame's header and its
    // body separately, and the body must not wait for the header's ACK.
    explicit TcpConn(asio::ip::tcp::socket socket);

    asio::any_io_executor get_executor() override { return socket_.get_executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override;
    asio::awaitable<error_code> Close() override;
    std::optional<std::string> RemoteAddr() const override;

    // Closes the sending direction only; the peer reads the end of the stream.
    error_code CloseWrite();

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

}  // namespace skein
