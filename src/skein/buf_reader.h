// The session's buffered reader: every read of the connection goes through
// its 4096-byte buffer, so small frames cost no read call of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "skein/conn.h"

namespace skein {

class BufReader {
public:
    static constexpr std::size_t bufferSize = 4096;

    explicit BufReader(Conn& conn) : conn_(conn) {}
    BufReader(const BufReader&) = delete;
    BufReader& operator=(const BufReader&) = delete;

    // Fills dst from what is buffered, without waiting; false when too little is.
    bool tryReadFull(asio::mutable_buffer dst);
    // Fills dst completely, or returns the failure with the count read before
    // it (asio::error::eof when the connection ended).
    asio::awaitable<std::tuple<error_code, std::size_t>> readFull(asio::mutable_buffer dst);
    // Reads and drops n bytes.
    asio::awaitable<std::tuple<error_code, std::size_t>> discard(std::size_t n);

private:
    std::size_t buffered() const { return end_ - begin_; }
    std::size_t take(void* dst, std::size_t n);

    Conn& conn_;
    std::array<std::uint8_t, bufferSize> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace skein
