// Opening the WebSocket connection to the tunnel service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "skein/conn.h"

namespace lanbeam {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The service's answer to the opening handshake.
struct HandshakeResponse {
    int status = 0;
    std::string reason;   // reason phrase as received
    HeaderList headers;   // in order, names as received
    std::string body;     // after a failed check: at most the first 1024 bytes

    // First value of the field, names compared without letter case; "" when absent.
    std::string header(std::string_view name) const;
    // "<code> <reason>", e.g. "503 Service Unavailable".
    std::string statusText() const;
};

struct DialResult {
    std::shared_ptr<skein::Conn> conn;            // the wsConn; null on failure
    std::optional<HandshakeResponse> response;    // whenever the service answered
    std::string error;                            // "" on success, else "failed to WebSocket dial: ..."
};

// Dials a ws:// or wss:// URL with the extra headers, within the time limit.
// Cancelling the awaiting coroutine abandons the dial promptly.
boost::asio::awaitable<DialResult> dialWebSocket(std::string url, HeaderList headers,
                                                 std::chrono::steady_clock::duration limit);

}  // namespace lanbeam
