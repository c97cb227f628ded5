// A fixed 4096-byte read buffer over a connection: lines for the parts of
// HTTP the relay looks at, plain copying for everything else.
#pragma once

#include <memory>
#include <string_view>

#include "skein/conn.h"

namespace lanbeam {

class BufferedReader {
public:
    static constexpr std::size_t size = 4096;
    // copyRest's read sizes: from idle connections to bulk transfers.
    static constexpr std::size_t copySizes[] = {512, size, 64 * 1024};

    struct Line {
        std::string_view bytes;  // valid until the next read
        skein::error_code error; // end of input or a read failure, when it came first
        bool full = false;       // the buffer filled before a line feed
    };

    explicit BufferedReader(std::shared_ptr<skein::Conn> source)
        : source_(std::move(source)), buf_(std::make_unique_for_overwrite<char[]>(size)) {}

    // The bytes up to and including the next line feed; when the buffer fills
    // first, all of it with `full`; when the source ends or fails first,
    // what there is with that error.
    boost::asio::awaitable<Line> readLine();

    // Puts the line readLine last returned back in front of the buffered
    // bytes (they stay in the buffer until the next read), so that copyRest
    // sends it on with what followed it, in one write.
    void unreadLine() { start_ = lineStart_; }

    // Writes the buffered bytes to dst, then copies until the source ends
    // (success) or a read or write fails (that error). The line buffer is
    // given up; each read offers the smallest of copySizes that held the
    // last one, the next larger when it came back full.
    boost::asio::awaitable<skein::error_code> copyRest(skein::Conn& dst);

private:
    std::shared_ptr<skein::Conn> source_;
    std::unique_ptr<char[]> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t lineStart_ = 0;  // where the line readLine last returned begins
    skein::error_code error_;
};

}  // namespace lanbeam
