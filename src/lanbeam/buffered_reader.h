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

    // Writes lead and the buffered bytes to dst in one write (a line already
    // read goes out with what followed it), then copies until the source
    // ends (success) or a read or write fails (that error). The line buffer
    // is given up; each read offers the smallest of copySizes that held the
    // last one, the next larger when it came back full.
    boost::asio::awaitable<skein::error_code> copyRest(skein::Conn& dst, std::string_view lead = {});

private:
    std::shared_ptr<skein::Conn> source_;
    std::unique_ptr<char[]> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    skein::error_code error_;
};

}  // namespace lanbeam
