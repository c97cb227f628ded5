// One bidirectional, flow-controlled, half-closable stream of a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "skein/conn.h"

namespace skein {

class Session;

// Public interface; the stream stays usable after its session ended.
class Stream : public Conn, public std::enable_shared_from_this<Stream> {
public:
    using time_point = std::chrono::steady_clock::time_point;  // {} = no deadline

    asio::any_io_executor get_executor() override;
    // Returns buffered bytes, eof after the peer's FIN, errc::connection_reset,
    // or errc::timeout when the read deadline passes.
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override;
    // Half-close: sends FIN; always succeeds.
    asio::awaitable<error_code> Close() override;
    std::optional<std::string> RemoteAddr() const override;

    void SetDeadline(time_point t);
    void SetReadDeadline(time_point t);
    void SetWriteDeadline(time_point t);
    std::uint32_t StreamID() const;
};

}  // namespace skein
