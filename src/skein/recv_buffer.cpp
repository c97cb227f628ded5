/*
 * Keeps a stream's unread bytes in one heap block between begin_ and end_. prepare makes room at
 * the back by reusing, sliding or reallocating, and take consumes from the front.
 */
#include "skein/recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace skein {

boost::asio::mutable_buffer RecvBuffer::prepare(std::size_t n) {
    // An empty buffer restarts at index 0, so draining it frees the whole block for reuse.
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ >= n) return boost::asio::buffer(data_.get() + end_, n);

    const std::size_t held = size();
    if (capacity_ >= held + n) {
        std::memmove(data_.get(), data_.get() + begin_, held);
    } else {
        // The first payload gets exactly its size; later growth doubles.
        const std::size_t capacity = capacity_ == 0 ? n : std::max(held + n, 2 * capacity_);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (held > 0) std::memcpy(bigger.get(), data_.get() + begin_, held);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
    return boost::asio::buffer(data_.get() + end_, n);
}

std::size_t RecvBuffer::take(boost::asio::mutable_buffer dst) {
    std::size_t n = std::min(dst.size(), size());
    if (n > 0) std::memcpy(dst.data(), data_.get() + begin_, n);
    begin_ += n;
    return n;
}

}  // namespace skein
