// Reading the head of the first request on a public connection without
// losing a byte: the bytes are kept for the tunnel, the parse only decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/public_conn.h"

namespace server {

struct RequestHead {
    std::string raw;   // every byte read: the head and whatever followed it
    Request request;   // the parsed head
};

enum class HeadError {
    closed,     // the client ended the connection before a whole head
    timeout,    // no whole head within the limit
    tooLarge,   // the head exceeds the size limit
    malformed,  // not an HTTP/1.x request
};

inline constexpr std::size_t maxHeadBytes = 16 * 1024;

asio::awaitable<std::variant<RequestHead, HeadError>>
readRequestHead(PublicConn& conn, std::chrono::nanoseconds limit, std::size_t maxBytes = maxHeadBytes);

// Parses a complete head from text; for tests and for heads read elsewhere.
std::variant<RequestHead, HeadError> parseRequestHead(std::string raw, std::size_t maxBytes = maxHeadBytes);

}  // namespace server
