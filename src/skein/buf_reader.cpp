/*
 * Reads a connection through one fixed buffer whose unread bytes lie between begin_ and end_. take
 * copies from that window, and tryReadFull serves only from it. readFull and discard refill the
 * window with a connection read whenever it is empty, resetting both indexes first so each read
 * lands at the buffer's start.
 */
#include "skein/buf_reader.h"

#include <algorithm>
#include <cstring>

namespace skein {

std::size_t BufReader::take(void* dst, std::size_t n) {
    // Never copies more than is buffered; tryReadFull checks the size first, so there it is all or
    // nothing.
    n = std::min(n, buffered());
    std::memcpy(dst, buf_.data() + begin_, n);
    begin_ += n;
    return n;
}

bool BufReader::tryReadFull(asio::mutable_buffer dst) {
    if (buffered() < dst.size()) return false;
    take(dst.data(), dst.size());
    return true;
}

asio::awaitable<std::tuple<error_code, std::size_t>> BufReader::readFull(asio::mutable_buffer dst) {
    auto* out = static_cast<std::uint8_t*>(dst.data());
    std::size_t done = 0;
    while (done < dst.size()) {
        if (buffered() > 0) {
            done += take(out + done, dst.size() - done);
            continue;
        }
        std::size_t want = dst.size() - done;
        begin_ = end_ = 0;
        if (want >= bufferSize) {
            // Large payloads skip the buffer (one copy fewer, far fewer
            // reads); what follows them, the next header above all, lands in
            // the buffer in the same read.
            std::array<asio::mutable_buffer, 2> parts{asio::buffer(out + done, want), asio::buffer(buf_)};
            auto [ec, n] = co_await conn_.ReadInto(parts);
            // ReadInto fills the payload first, and anything past want went to buf_. Example: want
            // 10000 and n 12000 give a payload of 10000 and end_ 2000.
            const std::size_t payload = std::min(n, want);
            done += payload;
            end_ = n - payload;
            // A failure that still brought bytes is kept for the next read; only an empty failing
            // read ends the call.
            if (ec && n == 0) co_return std::tuple{ec, done};
            continue;
        }
        auto [ec, n] = co_await conn_.Read(asio::buffer(buf_));
        end_ = n;
        if (ec && n == 0) co_return std::tuple{ec, done};
    }
    co_return std::tuple{error_code{}, done};
}

asio::awaitable<std::tuple<error_code, std::size_t>> BufReader::discard(std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (buffered() > 0) {
            std::size_t k = std::min(n - done, buffered());
            begin_ += k;
            done += k;
            continue;
        }
        begin_ = end_ = 0;
        auto [ec, got] = co_await conn_.Read(asio::buffer(buf_));
        end_ = got;
        if (ec && got == 0) co_return std::tuple{ec, done};
    }
    co_return std::tuple{error_code{}, done};
}

}  // namespace skein
