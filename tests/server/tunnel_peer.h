// A stand-in for the lanbeam client in service tests: it dials the tunnel
// endpoint with the client's own WebSocket connection, runs the accepting
// side of skein on it, echoes every stream back byte for byte, and records
// close messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "skein/conn.h"

namespace skein {
class Session;
}

namespace testsupport {

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

class TunnelPeer : public std::enable_shared_from_this<TunnelPeer> {
public:
    // Dials ws://127.0.0.1:<port>/_tunnel/connect with the extra headers.
    // On 101 the peer serves streams until Close or the session's end.
    static boost::asio::awaitable<std::shared_ptr<TunnelPeer>>
    Connect(boost::asio::any_io_executor executor, unsigned short port, PeerHeaders headers);

    int status = 0;                               // 101 when connected
    std::map<std::string, std::string> headers;   // answer headers, names lower case
    std::vector<std::string> closeReasons;        // from close messages
    int streamsServed = 0;

    // The name from X-Tunnel-Url.
    std::string Name() const;
    // Completes when the session has ended.
    boost::asio::awaitable<void> Wait();
    boost::asio::awaitable<void> Close();
    bool Ended() const;

    // Sends raw bytes as binary messages, bypassing skein (garbage tests).
    boost::asio::awaitable<void> SendRaw(std::string bytes);

private:
    boost::asio::awaitable<void> serve();
    boost::asio::awaitable<void> serveStream(std::shared_ptr<skein::Conn> stream);

    std::shared_ptr<skein::Conn> conn_;
    std::shared_ptr<skein::Session> session_;
};

}  // namespace testsupport
