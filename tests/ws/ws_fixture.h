// Loopback servers for the WebSocket tests: a raw one that answers with
// whatever bytes a test scripts (plain or TLS), and the glue to run a test
// body as a coroutine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lanbeam/byte_stream.h"
#include "lanbeam/ws_conn.h"

namespace wstest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using error_code = boost::system::error_code;

// Runs the body on a fresh io_context; a body that has not finished after
// limit fails the test.
void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 20s);

// A certificate and its key; the certificate also in a file, for SSL_CERT_FILE.
struct TlsIdentity {
    std::string certFile;
    std::string certPem;
    std::string keyPem;
};

// Makes a self-signed certificate for the names (e.g. "DNS:localhost"),
// its file in a fresh directory under the test's temporary directory.
TlsIdentity makeSelfSigned(const std::string& subjectAltNames);

// Sets (or with nullopt unsets) environment variables while it lives.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What TLS clients told the server: the name they asked for (SNI, "" for
// none) and their ALPN offer in wire form.
struct TlsLog {
    std::vector<std::string> serverNames;
    std::vector<std::string> alpnOffers;
};

// One accepted connection as a scripted server sees it.
struct ServerConn {
    std::unique_ptr<lanbeam::ByteStream> stream;
    std::string request;  // the request head, up to and including the empty line
    std::string early;    // bytes read behind the head
    std::vector<std::string>* log = nullptr;  // where request heads are recorded

    // Reads one request head; false when the connection ended first.
    asio::awaitable<bool> readRequest();
    asio::awaitable<error_code> send(std::string bytes);
    // A request header's first value ("" when absent), names without case.
    std::string header(std::string_view name) const;
    // A correct 101 answer to the request, with extra header lines
    // ("Name: value\r\n" each) before the empty line.
    std::string upgradeAnswer(const std::string& extraLines = "") const;
    // The connection as the server's end of a WebSocket.
    std::shared_ptr<lanbeam::wsConn> serverConn();
};

class TestServer {
public:
    using Handler = std::function<asio::awaitable<void>(ServerConn&)>;

    // Listens on 127.0.0.1 on a free port and serves every connection with
    // handler; with tls, connections are TLS first.
    TestServer(asio::any_io_executor ex, Handler handler, const TlsIdentity* tls = nullptr);
    ~TestServer();

    std::uint16_t port() const;
    // scheme://host:port + path
    std::string url(const std::string& path = "/", const std::string& scheme = "ws",
                    const std::string& host = "127.0.0.1") const;
    int connections() const;
    // The request heads that handlers read, in order.
    const std::vector<std::string>& requests() const;
    const TlsLog& tlsLog() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Handlers for common answers.
TestServer::Handler answerWith(std::string bytes);          // reads the request, sends bytes, closes
TestServer::Handler echoServer();                            // upgrades, echoes binary data until the end
TestServer::Handler silentServer();                          // reads the request, never answers

}  // namespace wstest
