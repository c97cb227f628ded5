// TLS on top of any ByteStream, in either role.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/byte_stream.h"
#include "lanbeam/tcp_stream.h"

namespace lanbeam {

// Runs the client's TLS handshake for the server named host: TLS 1.2 or
// newer, SNI, the certificate checked against the system's trusted roots and
// the host name (or IP address), ALPN offering only http/1.1. The result
// carries the encrypted connection, which owns stream.
asio::awaitable<StreamResult> startTls(std::unique_ptr<ByteStream> stream, std::string host);

struct TlsAccepted {
    std::unique_ptr<ByteStream> stream;  // null on failure
    std::string error;
    std::string serverName;  // what the client asked for (SNI); "" for none
    std::string alpnOffer;   // the client's ALPN list in wire form
};

// Runs the server's TLS handshake with a certificate chain and its key
// (PEM texts); http/1.1 is chosen when the client offers it.
asio::awaitable<TlsAccepted> acceptTls(std::unique_ptr<ByteStream> stream, std::string certPem,
                                       std::string keyPem);

}  // namespace lanbeam
