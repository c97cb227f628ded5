// A TCP socket seen as a skein connection.
#pragma once

#include <array>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "skein/conn.h"

namespace skein {

// Writes are tried at once and wait for the socket only when its buffer is
// full, so most cost no trip through the event loop. After a few such writes
// in a row one goes through the loop anyway, so that a busy connection leaves
// other tasks their turn.
class TcpConn final : public Conn {
public:
    // Turns Nagle's algorithm off: a session's next write must not wait for
    // the ACK of its last one.
    explicit TcpConn(asio::ip::tcp::socket socket);

    asio::any_io_executor get_executor() override { return socket_.get_executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
    // One system call for both buffers.
    asio::awaitable<std::tuple<error_code, std::size_t>> ReadInto(std::array<asio::mutable_buffer, 2> parts) override;
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override;
    asio::awaitable<error_code> Close() override;
    std::optional<std::string> RemoteAddr() const override;

    // Closes the sending direction only; the peer reads the end of the stream.
    error_code CloseWrite();

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    static constexpr int syncTurns = 16;


    asio::ip::tcp::socket socket_;
    int writeTurns_ = syncTurns;
};

}  // namespace skein
