// The TCP connection to the local app.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "skein/tcp_conn.h"

namespace lanbeam {

struct ConnectResult {
    std::shared_ptr<skein::TcpConn> conn;  // null on failure
    std::string error;                     // names the failure
};

// Resolves and connects to "host:port" ("[v6]:port"), all within the limit.
boost::asio::awaitable<ConnectResult> connectLocal(std::string target, std::chrono::steady_clock::duration limit);

}  // namespace lanbeam
