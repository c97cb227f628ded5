/*
 * Tests parseRequestHead, which returns either a RequestHead or a HeadError in a variant. The
 * first two cases check that a parsed head keeps the whole input in raw, including any body bytes
 * after the blank line, and that it exposes method, target and Host. The last case maps each kind
 * of bad input to its own HeadError.
 */
#include "server/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

namespace server {
namespace {

namespace http = boost::beast::http;

TEST(RequestHead, KeepsEveryByteAndParsesTheHead) {
    // The five body bytes after the blank line must also end up in raw, not only the head.
    std::string raw = "POST /upload?x=1 HTTP/1.1\r\nHost: abc.localhost:8080\r\nContent-Length: 5\r\n\r\nhello";
    auto result = parseRequestHead(raw);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(result));
    const auto& head = std::get<RequestHead>(result);
    EXPECT_EQ(head.raw, raw);
    EXPECT_EQ(head.request.method(), http::verb::post);
    EXPECT_EQ(head.request.target(), "/upload?x=1");
    EXPECT_EQ(head.request[http::field::host], "abc.localhost:8080");
}

TEST(RequestHead, BodySizeIsNotLimitedBecauseTheBodyIsRelayed) {
    // Content-Length announces far more than the 3000 bytes that follow, yet parsing still
    // succeeds and raw keeps all of them.
    std::string raw = "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 6291461\r\n\r\n" + std::string(3000, 'b');
    auto result = parseRequestHead(raw);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(result));
    EXPECT_EQ(std::get<RequestHead>(result).raw, raw);
}

TEST(RequestHead, BadInputIsNamed) {
    struct Case {
        std::string raw;
        HeadError error;
    };
    // In order: a head with no closing blank line gives closed, bytes that are not HTTP give
    // malformed, a 20000-byte header line gives tooLarge, and a header line without a colon gives
    // malformed.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadError::closed},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), HeadError::malformed},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(20000, 'y') + "\r\n\r\n", HeadError::tooLarge},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", HeadError::malformed},
    };
    for (const auto& c : cases) {
        auto result = parseRequestHead(c.raw);
        // The first 20 bytes of the input name the failing case in the message.
        ASSERT_TRUE(std::holds_alternative<HeadError>(result)) << c.raw.substr(0, 20);
        EXPECT_EQ(std::get<HeadError>(result), c.error) << c.raw.substr(0, 20);
    }
}

}  // namespace
}  // namespace server
