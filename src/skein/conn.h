// The ordered, reliable byte stream that a skein session runs on, and the
// generic connection that a skein stream offers to its user.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace skein {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Every operation runs on the connection's executor. One reader and one
// writer may use a connection at the same time; Close may come from any task
// and must make a pending Read or Write finish promptly with an error.
class Conn {
public:
    virtual ~Conn() = default;

    virtual asio::any_io_executor get_executor() = 0;

    // Reads at least one byte into buf, or fails; the end of the stream is
    // asio::error::eof. A zero-sized buf may return 0 without error.
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) = 0;

    // Read into two buffers, filling them in order: at least one byte, or a
    // failure. By default only the first non-empty buffer is used.
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> ReadInto(std::array<asio::mutable_buffer, 2> parts) {
        return Read(parts[0].size() > 0 ? parts[0] : parts[1]);
    }

    // Writes all of buf, or fails; the count is the bytes written.
    virtual asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) = 0;

    // Ends the connection. Calling it again is harmless (it may return an error).
    virtual asio::awaitable<error_code> Close() = 0;

    // The peer's address when the connection has one ("hasAddr").
    virtual std::optional<std::string> RemoteAddr() const { return std::nullopt; }
};

}  // namespace skein
