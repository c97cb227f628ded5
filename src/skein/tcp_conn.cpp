/*
 * Adapts a TCP socket to skein's Conn interface. Reads call async_read_some directly. Writes first
 * try non-blocking send calls in a loop and fall back to async_write when the socket would block
 * or when writeTurns_ runs out; either case refills the counter to syncTurns. The constructor
 * turns on non-blocking mode, which the direct send path relies on, and ignores errors from its
 * option calls.
 */
#include "skein/tcp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skein {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool wouldBlock(const error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
}

asio::awaitable<std::tuple<error_code, std::size_t>> TcpConn::Read(asio::mutable_buffer buf) {
    co_return co_await socket_.async_read_some(buf, use_tuple);
}

asio::awaitable<std::tuple<error_code, std::size_t>> TcpConn::ReadInto(std::array<asio::mutable_buffer, 2> parts) {
    co_return co_await socket_.async_read_some(parts, use_tuple);
}

asio::awaitable<std::tuple<error_code, std::size_t>> TcpConn::Write(asio::const_buffer buf) {
    std::size_t done = 0;
    // The counter starts at 16, so 16 writes in a row may finish without the event loop; the 17th
    // goes through async_write and refills it.
    if (writeTurns_ > 0) {
        --writeTurns_;
        error_code ec;
        while (buf.size() > 0 && !ec) {
            std::size_t n = socket_.send(buf, 0, ec);
            done += n;
            buf += n;
        }
        // Success or any error other than would-block ends here; done counts the bytes already
        // accepted by the socket.
        if (!wouldBlock(ec)) co_return std::tuple{ec, done};
    }
    writeTurns_ = syncTurns;
    // The socket's buffer is full (or this connection had its turns): wait
    // through the event loop for the rest.
    auto [ec, n] = co_await asio::async_write(socket_, buf, use_tuple);
    // The count covers the bytes sent directly plus those async_write sent afterwards.
    co_return std::tuple{ec, done + n};
}

asio::awaitable<error_code> TcpConn::Close() {
    error_code ec;
    // A socket that is already closed reports bad_descriptor instead of closing twice.
    if (!socket_.is_open()) {
        co_return asio::error::bad_descriptor;
    }
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    co_return ec;
}

error_code TcpConn::CloseWrite() {
    error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
}

std::optional<std::string> TcpConn::RemoteAddr() const {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) {
        return std::nullopt;
    }
    auto addr = ep.address();
    auto host = addr.to_string();
    if (addr.is_v6()) {
        // Brackets keep the port separator clear, for example [::1]:8080.
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(ep.port());
}

}  // namespace skein
