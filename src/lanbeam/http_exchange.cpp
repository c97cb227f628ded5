/*
 * Speaks one HTTP/1.1 exchange over a byte stream. requestHead checks the header fields and
 * serializes the head with Beast, and writeText sends it. ResponseReader keeps its own buffer of
 * received bytes and feeds it, step by step, to a Beast response parser. readHead must come first:
 * it creates the parser that readBody needs, and readBody returns an empty body when no head was
 * parsed. takeBuffered hands over whatever bytes the parser has not taken, such as the frames that
 * follow a 101.
 */
#include "lanbeam/http_exchange.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "lanbeam/text.h"
#include "lanbeam/with_timeout.h"

namespace lanbeam {

namespace http = boost::beast::http;

namespace {

// as_tuple makes each await return its error code as a value instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t readChunk = 4096;

bool isTokenChar(char c) {
    // Names are limited to letters, digits and these symbols. A space, colon, CR or LF therefore
    // makes a name invalid.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Control characters (tab aside) would end the line or the head early.
bool validValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // This rejects NUL, CR, LF and DEL while allowing tab and bytes from 0x80 up.
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

std::string readError(error_code ec) {
    // End of file here means the peer closed the connection partway through the answer.
    if (ec == asio::error::eof) {
        return "connection closed before the answer was complete";
    }
    return "read answer: " + ec.message();
}

}  // namespace

RequestText requestHead(std::string_view method, std::string_view target, const HeaderList& headers) {
    http::request<http::empty_body> request;
    request.method_string(method);
    request.target(target);
    // Version 11 stands for HTTP/1.1.
    request.version(11);
    for (const auto& [name, value] : headers) {
        if (!validName(name)) {
            return {std::nullopt, "invalid header field name " + quote(name)};
        }
        if (!validValue(value)) {
            return {std::nullopt, "invalid header field value for " + name};
        }
        request.insert(name, value);
    }
    std::ostringstream out;
    // Streaming an empty-body request writes only the head, with the fields in the order they were
    // inserted.
    out << request;
    return {out.str(), ""};
}

asio::awaitable<std::string> writeText(ByteStream& stream, std::string text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
    if (ec) {
        co_return "write request: " + ec.message();
    }
    co_return "";
}

struct ResponseReader::Impl {
    explicit Impl(ByteStream& s) : stream(s) {}

    asio::awaitable<std::string> parseHead();
    asio::awaitable<bool> readBodyInto(std::size_t max);
    asio::awaitable<error_code> receive();

    ByteStream& stream;
    std::string buffered;  // received, not yet taken by the parser
    std::optional<http::response_parser<http::buffer_body>> parser;
    std::string body;
    std::size_t bodySize = 0;
};

ResponseReader::ResponseReader(ByteStream& stream) : impl_(std::make_unique<Impl>(stream)) {}
ResponseReader::~ResponseReader() = default;

asio::awaitable<error_code> ResponseReader::Impl::receive() {
    char chunk[readChunk];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    // What arrived is appended before the error is returned, so bytes delivered together with an
    // end of file are kept.
    buffered.append(chunk, n);
    co_return ec;
}

asio::awaitable<std::string> ResponseReader::Impl::parseHead() {
    for (;;) {
        if (!buffered.empty()) {
            error_code ec;
            // The parser takes a prefix of the buffer. Whatever it leaves stays buffered for the
            // body or for takeBuffered.
            const std::size_t used = parser->put(asio::buffer(buffered), ec);
            buffered.erase(0, used);
            if (parser->is_header_done()) {
                co_return "";
            }
            // need_more means the head is still incomplete, so the loop receives more bytes and
            // tries again.
            if (ec && ec != http::error::need_more) {
                co_return "malformed HTTP answer: " + ec.message();
            }
        }
        if (auto ec = co_await receive()) {
            co_return readError(ec);
        }
    }
}

asio::awaitable<std::string> ResponseReader::readHead(HandshakeResponse& response) {
    for (;;) {
        // Each answer gets a fresh parser, because a 1xx answer is a complete message of its own.
        // Removing the body limit leaves the size cap to readBody's max.
        impl_->parser.emplace();
        impl_->parser->body_limit(boost::none);
        if (auto error = co_await impl_->parseHead(); !error.empty()) {
            co_return error;
        }
        const auto& head = impl_->parser->get();
        const int status = head.result_int();
        // Answers such as 100 or 103 are skipped. A 101 is returned, because the connection
        // changes protocol after it.
        if (status / 100 == 1 && status != 101) {
            continue;  // an interim answer; the final one follows
        }
        response.status = status;
        response.reason = std::string(head.reason());
        response.headers.clear();
        for (const auto& field : head) {
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        co_return "";
    }
}

// Feeds the body into body[0, max); bodySize follows every step, so what
// came stays counted when the time limit cuts this short.
asio::awaitable<bool> ResponseReader::Impl::readBodyInto(std::size_t max) {
    while (bodySize < max && !parser->is_done()) {
        // The sink points at body[bodySize] with room for max - bodySize, and put shrinks
        // sink.size by what it writes. Example: with max 1000 and bodySize 200 the room is 800; if
        // put writes 300, size becomes 500 and bodySize becomes 500.
        auto& sink = parser->get().body();
        sink.data = body.data() + bodySize;
        sink.size = max - bodySize;
        sink.more = true;
        if (!buffered.empty()) {
            error_code ec;
            const std::size_t used = parser->put(asio::buffer(buffered), ec);
            buffered.erase(0, used);
            bodySize = max - sink.size;
            // need_buffer means the sink is full. The loop re-points it, or stops once bodySize
            // has reached max.
            if (ec == http::error::need_buffer) {
                continue;
            }
            if (ec && ec != http::error::need_more) {
                co_return false;
            }
            // If put took some bytes and more are still buffered, those are fed first. When put
            // took nothing, more bytes have to be received.
            if (used > 0 && !buffered.empty()) {
                continue;
            }
        }
        if (auto ec = co_await receive()) {
            if (ec == asio::error::eof) {
                error_code ignored;
                // put_eof lets the parser end a body that is delimited by the connection closing.
                // Its error is ignored because the result is false either way and the bytes
                // counted so far are kept.
                parser->put_eof(ignored);
            }
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<std::string> ResponseReader::readBody(std::size_t max, std::chrono::steady_clock::duration limit) {
    // The body is sized to max up front so the sink's pointer into it stays valid. It is trimmed
    // to bodySize at the end.
    impl_->body.assign(max, '\0');
    impl_->bodySize = 0;
    if (impl_->parser && impl_->parser->is_header_done()) {
        // The timeout's result is ignored. When the limit cuts the read short, bodySize still
        // counts what arrived.
        co_await withTimeout(impl_->readBodyInto(max), limit);
    }
    impl_->body.resize(impl_->bodySize);
    co_return std::move(impl_->body);
}

std::string ResponseReader::takeBuffered() { return std::exchange(impl_->buffered, {}); }

}  // namespace lanbeam
