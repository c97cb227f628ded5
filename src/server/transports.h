// Public connections over plain TCP or TLS, and the TLS settings.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/public_conn.h"

namespace server {

std::shared_ptr<PublicConn> plainConn(asio::ip::tcp::socket socket);

// The server side of a TLS handshake, within `limit`.
asio::awaitable<std::tuple<error_code, std::shared_ptr<PublicConn>>>
tlsConn(asio::ip::tcp::socket socket, asio::ssl::context& context, std::chrono::nanoseconds limit);

// A TLS context from PEM files: certificate chain and private key.
std::variant<std::shared_ptr<asio::ssl::context>, std::string>
loadTlsContext(const std::string& certFile, const std::string& keyFile);

}  // namespace server
