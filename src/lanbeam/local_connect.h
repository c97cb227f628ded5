// The relay's TCP connection to the local app.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "skein/tcp_conn.h"

namespace lanbeam {

struct LocalConnection {
    std::shared_ptr<skein::TcpConn> conn;  // null on failure
    std::string error;                     // what failed, e.g. "dial tcp localhost:3000: Connection refused"
};

// Connects to "host:port" (the host in brackets when it holds a colon); the
// limit covers the name lookup and the connect together.
boost::asio::awaitable<LocalConnection> connectLocal(std::string target, std::chrono::steady_clock::duration limit);

}  // namespace lanbeam
