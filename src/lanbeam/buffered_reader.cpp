/*
 * Implements BufferedReader. readLine scans one fixed buffer for line feeds, refilling it from the
 * source and moving unread bytes to the front. copyRest then drains what is buffered into a
 * destination and relays the rest, with read sizes that move through copySizes. A read error is
 * kept in error_ and reported only after the bytes read before it have been handed out.
 */
#include "lanbeam/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include <boost/asio/error.hpp>

namespace lanbeam {

namespace {

// The copy size after a read of n bytes into copySizes[tier].
std::size_t nextTier(std::size_t tier, std::size_t n) {
    // Example: after a full 512-byte read the tier rises to 4096. A 100-byte read at the top tier
    // drops back to 512, the smallest size that holds 100. The top tier stays put when full.
    constexpr std::size_t last = std::size(BufferedReader::copySizes) - 1;
    if (n == BufferedReader::copySizes[tier]) {
        return std::min(tier + 1, last);
    }
    std::size_t fits = 0;
    // The loop ends because n never exceeds the copySizes entry it was read with.
    while (BufferedReader::copySizes[fits] < n) {
        ++fits;
    }
    return fits;
}

}  // namespace

boost::asio::awaitable<BufferedReader::Line> BufferedReader::readLine() {
    if (!buf_) {  // given up by copyRest
        buf_ = std::make_unique_for_overwrite<char[]>(size);
    }
    std::size_t scanned = 0;
    for (;;) {
        auto* begin = buf_.get() + start_;
        std::size_t buffered = end_ - start_;
        lineStart_ = start_;
        // Only bytes not searched in an earlier pass are scanned, so a long line is scanned once
        // overall.
        if (auto* lf = static_cast<char*>(std::memchr(begin + scanned, '\n', buffered - scanned))) {
            std::size_t n = static_cast<std::size_t>(lf - begin) + 1;
            start_ += n;
            co_return Line{{begin, n}, {}, false};
        }
        scanned = buffered;
        // A full buffer with no line feed is returned whole and consumed.
        if (buffered == size) {
            start_ = end_;
            co_return Line{{begin, buffered}, {}, true};
        }
        // A stored error comes out only when no complete line is buffered, so lines read before
        // the end are still returned first.
        if (error_) {
            start_ = end_;
            auto err = error_;
            co_return Line{{begin, buffered}, err, false};
        }
        if (start_ > 0) {
            std::memmove(buf_.get(), begin, buffered);
            start_ = 0;
            end_ = buffered;
        }
        auto [ec, n] = co_await source_->Read(boost::asio::buffer(buf_.get() + end_, size - end_));
        end_ += n;
        if (ec) {
            error_ = ec;
        }
    }
}

boost::asio::awaitable<skein::error_code> BufferedReader::copyRest(skein::Conn& dst) {
    if (end_ > start_) {
        auto [wec, wn] = co_await dst.Write(boost::asio::buffer(buf_.get() + start_, end_ - start_));
        if (wec) {
            co_return wec;
        }
    }
    start_ = end_ = 0;
    // Many relayed connections sit idle for long: their reads hold little.
    buf_.reset();
    std::size_t tier = 0;
    std::vector<char> chunk;
    while (!error_) {
        chunk.resize(copySizes[tier]);
        auto [ec, n] = co_await source_->Read(boost::asio::buffer(chunk));
        if (ec) {
            error_ = ec;
        }
        if (n > 0) {
            auto [wec, wn] = co_await dst.Write(boost::asio::buffer(chunk.data(), n));
            if (wec) {
                co_return wec;
            }
        }
        tier = nextTier(tier, n);
        // Assigning an empty vector frees the larger allocation when the tier shrinks.
        if (chunk.size() > copySizes[tier]) {
            chunk = {};  // resize alone keeps the memory
        }
    }
    auto err = error_;
    // End of input counts as success; any other stored error is returned.
    co_return err == boost::asio::error::eof ? skein::error_code{} : err;
}

}  // namespace lanbeam
