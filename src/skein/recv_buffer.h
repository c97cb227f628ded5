// A stream's received bytes not yet read (recvBuf). The receive loop appends
// at the back, readers take from the front. Only the receive loop moves or
// grows the storage, so a payload it is still reading into stays in place
// while readers take what was committed before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace skein {

class RecvBuffer {
public:
    // Made at the first payload; until then the stream holds no storage.
    bool exists() const { return capacity_ > 0; }
    std::size_t size() const { return end_ - begin_; }

    // Room for n more bytes at the back; committed later.
    boost::asio::mutable_buffer prepare(std::size_t n);
    void commit(std::size_t n) { end_ += n; }
    // Moves up to dst.size() bytes into dst.
    std::size_t take(boost::asio::mutable_buffer dst);

private:
    // Not a vector: growing must not zero bytes that a read fills anyway.
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace skein
