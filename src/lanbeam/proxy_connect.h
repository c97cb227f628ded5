// Opening a tunnel through an HTTP proxy with CONNECT.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/tcp_stream.h"

namespace lanbeam {

// Asks the proxy at the other end of stream for a tunnel to authority
// ("host:port"). authorization, when set, goes in Proxy-Authorization and
// never into a message. A refusal names the proxy's status.
asio::awaitable<StreamResult> proxyConnect(std::unique_ptr<ByteStream> stream, std::string authority,
                                           std::optional<std::string> authorization);

}  // namespace lanbeam
