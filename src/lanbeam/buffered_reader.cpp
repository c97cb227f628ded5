#include "lanbeam/buffered_reader.h"

#include <cstring>

#include <boost/asio/error.hpp>

namespace lanbeam {

boost::asio::awaitable<BufferedReader::Line> BufferedReader::readLine() {
    std::size_t scanned = 0;
    for (;;) {
        auto* begin = buf_.data() + start_;
        std::size_t buffered = end_ - start_;
        if (auto* lf = static_cast<char*>(std::memchr(begin + scanned, '\n', buffered - scanned))) {
            std::size_t n = static_cast<std::size_t>(lf - begin) + 1;
            start_ += n;
            co_return Line{{begin, n}, {}, false};
        }
        scanned = buffered;
        if (buffered == size) {
            start_ = end_ = 0;
            co_return Line{{begin, buffered}, {}, true};
        }
        if (error_) {
            start_ = end_ = 0;
            auto err = error_;
            co_return Line{{begin, buffered}, err, false};
        }
        if (start_ > 0) {
            std::memmove(buf_.data(), begin, buffered);
            start_ = 0;
            end_ = buffered;
        }
        auto [ec, n] = co_await source_->Read(boost::asio::buffer(buf_.data() + end_, size - end_));
        end_ += n;
        if (ec) {
            error_ = ec;
        }
    }
}

boost::asio::awaitable<skein::error_code> BufferedReader::copyRest(skein::Conn& dst) {
    for (;;) {
        if (end_ > start_) {
            auto [wec, wn] = co_await dst.Write(boost::asio::buffer(buf_.data() + start_, end_ - start_));
            start_ += wn;
            if (wec) {
                co_return wec;
            }
        }
        start_ = end_ = 0;
        if (error_) {
            auto err = error_;
            co_return err == boost::asio::error::eof ? skein::error_code{} : err;
        }
        auto [ec, n] = co_await source_->Read(boost::asio::buffer(buf_));
        end_ = n;
        if (ec) {
            error_ = ec;
        }
    }
}

}  // namespace lanbeam
