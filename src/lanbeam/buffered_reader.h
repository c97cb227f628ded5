// A reader with one fixed 4096-byte buffer over a connection: whole lines
// for the few lines the relay looks at, then plain copying of the rest.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "skein/conn.h"

namespace lanbeam {

class BufferedReader {
public:
    static constexpr std::size_t bufferSize = 4096;

    struct Line {
        std::string_view bytes;  // in the reader's buffer: valid until the next read
        skein::error_code error; // why the source stopped before a line feed
        bool full = false;       // the buffer filled without a line feed
    };

    explicit BufferedReader(std::shared_ptr<skein::Conn> source) : source_(std::move(source)) {}
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // The bytes up to and including the next line feed; a full buffer
    // without one; or what arrived before the source ended or failed.
    boost::asio::awaitable<Line> readLine();

    // Writes what is buffered, then everything the source yields, until the
    // source ends or a read or a write fails.
    boost::asio::awaitable<void> copyRest(skein::Conn& to);

private:
    std::size_t buffered() const { return end_ - begin_; }

    std::shared_ptr<skein::Conn> source_;
    std::array<char, bufferSize> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace lanbeam
