// TLS in the client role on top of any ByteStream.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/byte_stream.h"
#include "lanbeam/tcp_stream.h"

namespace lanbeam {

// Runs the TLS handshake for the server named host: TLS 1.2 or newer, SNI,
// the certificate checked against the system's trusted roots and the host
// name (or IP address), ALPN offering only http/1.1. The result carries the
// encrypted connection, which owns stream.
asio::awaitable<StreamResult> startTls(std::unique_ptr<ByteStream> stream, std::string host);

}  // namespace lanbeam
