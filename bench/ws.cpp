// wsConn throughput over loopback, ws:// and wss://, next to a plain TCP
// copy in the same run. Two write patterns: large writes, and the
// multiplexer's 12-byte frame header followed by its body as a second write.
//
// The receiving end runs on a thread of its own, as a server would run in a
// process of its own; it reads everything and answers one byte at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lanbeam/self_signed.h"
#include "lanbeam/tcp_stream.h"
#include "lanbeam/tls_stream.h"
#include "lanbeam/ws_conn.h"
#include "lanbeam/ws_dial.h"
#include "lanbeam/ws_handshake.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lanbeam::ByteStream;
using error_code = boost::system::error_code;
// Awaited operations yield an (error, result) tuple instead of throwing, so each failure is
// checked where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum class Transport { tcp, ws, wss };

// header 0 means one write per round; otherwise each round writes header bytes and then body bytes
// as two writes, such as 12 then 16384.
struct Pattern {
    const char* name;
    std::size_t header;  // 0: no separate header write
    std::size_t body;
};

// expected is the byte count the server reads before answering; measure sets it to the whole
// rounds' total.
struct Server {
    Transport transport;
    lanbeam::PemIdentity identity;
    std::uint64_t expected = 0;
};

// Appends reads to head until the blank line appears; a read can bring bytes past it, which stay
// in head for serve to hand on.
asio::awaitable<bool> readRequestHead(ByteStream& stream, std::string& head) {
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            co_return false;
        }
        head.append(chunk, n);
    }
    co_return true;
}

std::string requestKey(const std::string& head) {
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = head.find(field);
    // 24 characters is the length of a base64-encoded 16-byte key; a head without the field gives
    // an empty key.
    return at == std::string::npos ? "" : head.substr(at + field.size(), 24);
}

// Reads until everything expected came, then answers one byte.
asio::awaitable<void> drain(skein::Conn& conn, std::uint64_t expected) {
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    while (got < expected) {
        auto [ec, n] = co_await conn.Read(asio::buffer(buf));
        if (ec) {
            std::fprintf(stderr, "server read: %s\n", ec.message().c_str());
            co_return;
        }
        got += n;
    }
    // The one-byte answer is what the writer waits for, so its timing ends only when the server
    // has read everything.
    co_await conn.Write(asio::buffer("k", 1));
}

asio::awaitable<void> serve(const Server& server, tcp::socket socket) {
    std::unique_ptr<ByteStream> stream = lanbeam::makeTcpStream(std::move(socket));
    if (server.transport == Transport::wss) {
        // For wss the TLS handshake runs over the TCP stream before the HTTP upgrade; on failure
        // the server coroutine just ends.
        auto tls = co_await lanbeam::acceptTls(std::move(stream), server.identity.certPem, server.identity.keyPem);
        if (!tls.stream) {
            std::fprintf(stderr, "server TLS: %s\n", tls.error.c_str());
            co_return;
        }
        stream = std::move(tls.stream);
    }
    std::string head;
    if (!co_await readRequestHead(*stream, head)) {
        co_return;
    }
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        lanbeam::webSocketAccept(requestKey(head)) + "\r\n\r\n";
    co_await asio::async_write(*stream, asio::buffer(answer), use_tuple);
    // Bytes after the blank line are WebSocket frames that arrived with the head; handing them to
    // wsConn keeps them from being lost.
    auto rest = head.substr(head.find("\r\n\r\n") + 4);
    lanbeam::wsConn conn(std::move(stream), rest, lanbeam::ws::Role::server);
    co_await drain(conn, server.expected);
}

// Plain TCP: the same reading and answering without any framing.
asio::awaitable<void> servePlain(tcp::socket socket, std::uint64_t expected) {
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    while (got < expected) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) {
            co_return;
        }
        got += n;
    }
    // The same one-byte answer as drain, so plain TCP is timed to the same point.
    co_await asio::async_write(socket, asio::buffer("k", 1), use_tuple);
}

asio::awaitable<void> writeAll(skein::Conn& conn, const Pattern& pattern, std::uint64_t total,
                               const std::string& data) {
    // sent grows by header plus body per round; since total is a whole number of rounds, the loop
    // sends exactly total bytes.
    for (std::uint64_t sent = 0; sent < total;) {
        if (pattern.header != 0) {
            co_await conn.Write(asio::buffer(data.data(), pattern.header));
        }
        co_await conn.Write(asio::buffer(data.data(), pattern.body));
        sent += pattern.header + pattern.body;
    }
    // Blocks until the server's one-byte answer, so the time covers delivery and not only
    // buffering.
    char ack;
    co_await conn.Read(asio::buffer(&ack, 1));
}

asio::awaitable<void> writePlain(tcp::socket& socket, const Pattern& pattern, std::uint64_t total,
                                 const std::string& data) {
    for (std::uint64_t sent = 0; sent < total;) {
        if (pattern.header != 0) {
            co_await asio::async_write(socket, asio::buffer(data.data(), pattern.header), use_tuple);
        }
        co_await asio::async_write(socket, asio::buffer(data.data(), pattern.body), use_tuple);
        sent += pattern.header + pattern.body;
    }
    char ack;
    co_await socket.async_read_some(asio::buffer(&ack, 1), use_tuple);
}

// Runs one measurement; returns MiB/s.
double measure(Transport transport, const Pattern& pattern, std::uint64_t total,
               const lanbeam::PemIdentity& identity) {
    // Rounds are truncated: 512 MiB with 12 + 16384 bytes per round gives 32744 rounds, 536870624
    // bytes, 288 fewer than total; server and writer both use this figure.
    const std::uint64_t rounds = total / (pattern.header + pattern.body);
    const std::uint64_t bytes = rounds * (pattern.header + pattern.body);
    Server server{transport, identity, bytes};

    asio::io_context serverIo;
    tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // The server accepts a single connection and serves it; once that coroutine ends serverIo has
    // no work, its run returns and the join below completes.
    asio::co_spawn(serverIo, [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            co_return;
        }
        if (transport == Transport::tcp) {
            co_await servePlain(std::move(socket), bytes);
        } else {
            co_await serve(server, std::move(socket));
        }
    }, asio::detached);
    std::thread serverThread([&] { serverIo.run(); });

    // Both writes take their bytes from the front of one buffer sized to the larger of header and
    // body.
    const std::string data(std::max(pattern.body, pattern.header), 'x');
    double seconds = 0;
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (transport == Transport::tcp) {
            tcp::socket socket(io);
            co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple);
            socket.set_option(tcp::no_delay(true));
            // The clock starts after the connection is made, so the TCP, TLS and WebSocket
            // handshakes are left out of the figure.
            const auto start = std::chrono::steady_clock::now();
            co_await writePlain(socket, pattern, bytes, data);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            co_return;
        }
        const std::string url = (transport == Transport::ws ? "ws://127.0.0.1:" : "wss://localhost:") +
                                std::to_string(port) + "/";
        auto dialled = co_await lanbeam::dialWebSocket(url, {}, std::chrono::seconds(10));
        if (!dialled.conn) {
            std::fprintf(stderr, "dial: %s\n", dialled.error.c_str());
            co_return;
        }
        const auto start = std::chrono::steady_clock::now();
        co_await writeAll(*dialled.conn, pattern, bytes, data);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        co_await dialled.conn->Close();
    }, asio::detached);
    io.run();
    serverThread.join();
    // seconds stays 0 when the dial or connect failed, giving 0; otherwise bytes are turned into
    // MiB (divided by 1048576) per second.
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

void trust(const std::string& certPem) {
    const auto file = std::filesystem::temp_directory_path() / "lanbeam-bench-ws-cert.pem";
    std::ofstream(file, std::ios::binary) << certPem;
#ifdef _WIN32
    _putenv_s("SSL_CERT_FILE", file.string().c_str());
#else
    ::setenv("SSL_CERT_FILE", file.string().c_str(), 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Megabytes per measurement (the default suits a quick run), and
    // optionally only the transports whose names contain a text.
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::uint64_t total = megabytes << 20;
    const auto identity = lanbeam::makeSelfSigned("DNS:localhost", "lanbeam bench");
    if (!identity.error.empty()) {
        std::fprintf(stderr, "%s\n", identity.error.c_str());
        return 1;
    }
    trust(identity.certPem);

    const Pattern patterns[] = {
        {"large writes (1 MiB)", 0, 1 << 20},
        {"12-byte header + 16 KiB body", 12, 16 * 1024},
        {"12-byte header + 1 KiB body", 12, 1024},
    };
    const std::pair<Transport, const char*> transports[] = {
        {Transport::tcp, "plain TCP"}, {Transport::ws, "ws://"}, {Transport::wss, "wss://"}};
    std::printf("%llu MiB per run, loopback\n", static_cast<unsigned long long>(megabytes));
    std::printf("%-32s %12s %12s %12s\n", "pattern", "plain TCP", "ws://", "wss://");
    for (const auto& pattern : patterns) {
        std::printf("%-32s", pattern.name);
        for (const auto& [transport, name] : transports) {
            if (std::string(name).find(only) == std::string::npos) {
                std::printf(" %12s", "-");
                continue;
            }
            std::printf(" %7.0f MiB/s", measure(transport, pattern, total, identity));
            // Flushing shows each figure as soon as it is measured, since one run can take
            // seconds.
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return 0;
}
