// One HTTP/1.1 exchange on a ByteStream: writing a request head and reading
// the answer's head, then (when wanted) the start of its body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/byte_stream.h"
#include "lanbeam/ws_dial.h"

namespace lanbeam {

// A request head ("GET /x HTTP/1.1" and the headers, in order), or the
// reason it cannot be sent: a header name or value that would change the
// request's meaning (line breaks, control characters).
struct RequestText {
    std::optional<std::string> text;
    std::string error;
};
RequestText requestHead(std::string_view method, std::string_view target, const HeaderList& headers);

// Writes all of text; "" or what failed.
asio::awaitable<std::string> writeText(ByteStream& stream, std::string text);

class ResponseReader {
public:
    explicit ResponseReader(ByteStream& stream);
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // Reads up to the end of the final answer's head (interim 1xx answers
    // other than 101 are skipped). Returns "" or what failed.
    asio::awaitable<std::string> readHead(HandshakeResponse& response);

    // Reads at most max bytes of the body, for at most limit; whatever came
    // until then is returned.
    asio::awaitable<std::string> readBody(std::size_t max, std::chrono::steady_clock::duration limit);

    // Bytes received behind the head (behind a 101: the first frames).
    std::string takeBuffered();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lanbeam
