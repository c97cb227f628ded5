// A connection that a public client (a browser, curl, or a lanbeam client
// before its upgrade) made to the service, plain or TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "skein/conn.h"

namespace server {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class PublicConn : public skein::Conn {
public:
    // Ends this side's sending; the client reads the end of the answer.
    virtual asio::awaitable<error_code> CloseWrite() = 0;

    // Answers the WebSocket upgrade `request`, whose head was already read
    // from this connection, with 101 and the extra headers, within `limit`.
    // The connection then belongs to the returned byte stream, which carries
    // binary messages; this object is not to be used again.
    virtual asio::awaitable<std::tuple<error_code, std::shared_ptr<skein::Conn>>>
    AcceptWebSocket(const Request& request, HeaderList extra, std::chrono::nanoseconds limit) = 0;

    // The client's IP address, without port.
    virtual std::string RemoteIP() const = 0;
};

}  // namespace server
