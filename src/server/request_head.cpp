/*
 * Reads and parses the head of an HTTP/1.x request while keeping every raw byte. HeadParser wraps
 * a Beast request parser that stops after the head and remembers how far it has parsed. The caller
 * can therefore keep appending to one string and feed it again. readRequestHead does that with
 * reads raced against one deadline, and parseRequestHead does it once over a complete string.
 */
#include "server/request_head.h"

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace server {

namespace {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Feeds the parser what it has not seen yet. nullopt: it needs more bytes.
class HeadParser {
public:
    explicit HeadParser(std::size_t maxBytes) {
        parser_.header_limit(static_cast<std::uint32_t>(maxBytes));
        // The body is never parsed here, only relayed: its size is not ours to limit.
        parser_.body_limit(boost::none);
        // Not eager: put stops at the end of the head, leaving any body bytes in raw unparsed.
        parser_.eager(false);
    }

    std::optional<HeadError> feed(const std::string& raw, bool& done) {
        // parsed_ grows only by what put consumed, so bytes the parser held back, such as a
        // partial header line, are offered again on the next call.
        while (parsed_ < raw.size() && !parser_.is_header_done()) {
            error_code ec;
            auto used = parser_.put(asio::buffer(raw.data() + parsed_, raw.size() - parsed_), ec);
            parsed_ += used;
            if (ec == http::error::need_more) {
                break;
            }
            if (ec == http::error::header_limit) {
                return HeadError::tooLarge;
            }
            if (ec) {
                return HeadError::malformed;
            }
        }
        done = parser_.is_header_done();
        return std::nullopt;
    }

    Request release() { return parser_.release(); }

private:
    http::request_parser<http::empty_body> parser_;
    std::size_t parsed_ = 0;
};

}  // namespace

std::variant<RequestHead, HeadError> parseRequestHead(std::string raw, std::size_t maxBytes) {
    HeadParser parser(maxBytes);
    bool done = false;
    if (auto error = parser.feed(raw, done)) {
        return *error;
    }
    if (!done) {
        // Example with maxBytes 16384: 20000 bytes without a finished head give tooLarge, while
        // 100 bytes give closed, as if the client had stopped sending.
        return raw.size() > maxBytes ? HeadError::tooLarge : HeadError::closed;
    }
    return RequestHead{std::move(raw), parser.release()};
}

asio::awaitable<std::variant<RequestHead, HeadError>>
readRequestHead(PublicConn& conn, std::chrono::nanoseconds limit, std::size_t maxBytes) {
    // One timer covers the whole head, not each read, so a client sending a byte at a time still
    // hits the limit.
    asio::steady_timer deadline(conn.get_executor(), limit);
    HeadParser parser(maxBytes);
    std::string raw;
    std::array<char, 4096> chunk;
    for (;;) {
        // Whichever finishes first wins and the other is cancelled; index 1 means the deadline
        // passed.
        auto got = co_await (conn.Read(asio::buffer(chunk)) || deadline.async_wait(use_tuple));
        if (got.index() == 1) {
            co_return HeadError::timeout;
        }
        auto [ec, n] = std::get<0>(got);
        // A zero-byte read without an error is treated like the client's end.
        if (ec || n == 0) {
            co_return HeadError::closed;
        }
        raw.append(chunk.data(), n);
        bool done = false;
        if (auto error = parser.feed(raw, done)) {
            co_return *error;
        }
        if (done) {
            co_return RequestHead{std::move(raw), parser.release()};
        }
        // Checked after feed, so a head that finishes within the bytes read is accepted even when
        // raw, which holds body bytes too, exceeds maxBytes.
        if (raw.size() > maxBytes) {
            co_return HeadError::tooLarge;
        }
    }
}

}  // namespace server
