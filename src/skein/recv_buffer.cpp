#include "skein/recv_buffer.h"

#include <algorithm>
#include <cstring>

namespace skein {

boost::asio::mutable_buffer RecvBuffer::prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (data_.size() - end_ < n) {
        std::size_t held = size();
        if (begin_ > 0) {
            std::memmove(data_.data(), data_.data() + begin_, held);
            begin_ = 0;
            end_ = held;
        }
        if (data_.size() < held + n) data_.resize(held + n);
    }
    return boost::asio::buffer(data_.data() + end_, n);
}

std::size_t RecvBuffer::take(boost::asio::mutable_buffer dst) {
    std::size_t n = std::min(dst.size(), size());
    if (n > 0) std::memcpy(dst.data(), data_.data() + begin_, n);
    begin_ += n;
    return n;
}

}  // namespace skein
