#include "lanbeam/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace lanbeam {

namespace asio = boost::asio;

asio::awaitable<BufferedReader::Line> BufferedReader::readLine() {
    std::size_t searched = 0;  // bytes already known to hold no line feed
    for (;;) {
        const char* first = buf_.data() + begin_;
        const char* last = buf_.data() + end_;
        const char* feed = std::find(first + searched, last, '\n');
        if (feed != last) {
            std::size_t n = static_cast<std::size_t>(feed - first) + 1;
            begin_ += n;
            co_return Line{{first, n}, {}, false};
        }
        searched = buffered();
        if (searched == bufferSize) {
            begin_ = end_ = 0;
            co_return Line{{buf_.data(), bufferSize}, {}, true};
        }
        if (begin_ > 0) {
            std::memmove(buf_.data(), first, searched);
            begin_ = 0;
            end_ = searched;
        }
        auto [ec, n] = co_await source_->Read(asio::buffer(buf_.data() + end_, bufferSize - end_));
        end_ += n;
        if (ec) {
            std::string_view rest(buf_.data() + begin_, buffered());
            begin_ = end_ = 0;
            co_return Line{rest, ec, false};
        }
    }
}

asio::awaitable<void> BufferedReader::copyRest(skein::Conn& to) {
    if (buffered() > 0) {
        auto [ec, n] = co_await to.Write(asio::buffer(buf_.data() + begin_, buffered()));
        begin_ = end_ = 0;
        if (ec) {
            co_return;
        }
    }
    for (;;) {
        auto [readError, n] = co_await source_->Read(asio::buffer(buf_));
        if (n > 0) {
            auto [writeError, written] = co_await to.Write(asio::buffer(buf_.data(), n));
            if (writeError) {
                co_return;
            }
        }
        if (readError) {
            co_return;
        }
    }
}

}  // namespace lanbeam
