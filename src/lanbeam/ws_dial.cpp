/*
 * Opens a WebSocket client connection by sending the HTTP upgrade request and following redirects
 * until an answer is accepted or refused. Each attempt in requestOnce opens a new connection
 * through connectTo, which may pass through a proxy named by the environment and may add TLS, then
 * writes the request head and reads the answer's head. Every step is bounded by both its own cap
 * and one overall deadline taken from the caller's limit. On acceptance, the answer reader's
 * leftover bytes and the stream are handed to a client-role wsConn. On refusal, up to 1 KiB of the
 * body is attached to the failure.
 */
#include "lanbeam/ws_dial.h"

#include "lanbeam/http_exchange.h"
#include "lanbeam/http_proxy.h"
#include "lanbeam/proxy_connect.h"
#include "lanbeam/tcp_stream.h"
#include "lanbeam/text.h"
#include "lanbeam/tls_stream.h"
#include "lanbeam/url.h"
#include "lanbeam/with_timeout.h"
#include "lanbeam/ws_conn.h"
#include "lanbeam/ws_handshake.h"

namespace lanbeam {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Caps for single steps; the overall deadline can cut any of them shorter.
constexpr auto connectLimit = 30s;
constexpr auto tlsLimit = 10s;
constexpr auto refusalBodyLimit = 3s;
// A refused answer's body is read only to report it, so it is bounded in both size and time.
constexpr std::size_t refusalBodyMax = 1024;

// One request on one connection, up to the answer's head.
struct Exchange {
    // stream is declared before reader, so reader, which refers to *stream, is destroyed first.
    std::unique_ptr<ByteStream> stream;
    std::unique_ptr<ResponseReader> reader;  // reads from *stream
    HandshakeResponse response;
    std::string error;
};

// A response is attached only when the server's answer was read and then refused.
DialResult dialFailure(std::string cause, std::optional<HandshakeResponse> response = std::nullopt) {
    return DialResult{nullptr, std::move(response), "failed to WebSocket dial: " + std::move(cause)};
}

DialResult requestFailure(const std::string& cause) {
    return dialFailure("failed to send handshake request: " + cause);
}

// ws and wss are requested as http and https.
Url asHttp(Url url) {
    // Other schemes pass through unchanged, and requestOnce rejects them.
    if (url.scheme == "ws") {
        url.scheme = "http";
    } else if (url.scheme == "wss") {
        url.scheme = "https";
    }
    return url;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs one step of the dial until the earlier of its own limit and the
// dial's deadline; a step that runs out of time fails with what it was doing.
template <class T>
asio::awaitable<std::optional<T>> step(asio::awaitable<T> op, Clock::time_point deadline,
                                       Clock::duration limit = Clock::duration::max()) {
    const auto now = Clock::now();
    // Comparing limit with the time that remains avoids computing now + Clock::duration::max(),
    // which would overflow. Example: with a 30s limit and 12s left, the step ends at the deadline.
    // A deadline already past makes the timer fire at once.
    const auto until = limit < deadline - now ? now + limit : deadline;
    co_return co_await untilDeadline(std::move(op), until);
}

asio::awaitable<StreamResult> dialTcpStep(const std::string& host, std::uint16_t port,
                                          Clock::time_point deadline) {
    auto result = co_await step(dialTcp(host, port), deadline, connectLimit);
    if (!result) {
        co_return StreamResult{nullptr, "connect to " + joinHostPort(host, port) + ": timed out"};
    }
    co_return std::move(*result);
}

asio::awaitable<StreamResult> tlsStep(StreamResult lower, const std::string& host, Clock::time_point deadline) {
    // Passes an earlier failure through unchanged so steps can be chained.
    if (!lower.stream) {
        co_return lower;
    }
    auto result = co_await step(startTls(std::move(lower.stream), host), deadline, tlsLimit);
    if (!result) {
        co_return StreamResult{nullptr, "TLS handshake with " + host + ": timed out"};
    }
    co_return std::move(*result);
}

// A connection to the target, through the proxy that the environment names
// for it, with TLS for https.
asio::awaitable<StreamResult> connectTo(const Url& target, Clock::time_point deadline) {
    const bool https = target.scheme == "https";
    const std::uint16_t port = target.effectivePort();
    auto choice = chooseProxy(proxySettingsFromEnvironment(), https, target.host, port);
    if (!choice.error.empty()) {
        co_return StreamResult{nullptr, choice.error};
    }
    StreamResult conn;
    if (!choice.proxy) {
        conn = co_await dialTcpStep(target.host, port, deadline);
    } else {
        const Url& proxy = *choice.proxy;
        conn = co_await dialTcpStep(proxy.host, proxy.effectivePort(), deadline);
        // For an https proxy, TLS is set up with the proxy itself, and the target's own TLS then
        // runs inside the tunnel.
        if (conn.stream && proxy.scheme == "https") {
            conn = co_await tlsStep(std::move(conn), proxy.host, deadline);
        }
        if (!conn.stream) {
            // The error gets a prefix, for example "proxy connect to host:port: timed out".
            conn.error = "proxy " + conn.error;
        } else {
            // CONNECT has no cap of its own; only the dial deadline bounds it.
            auto tunnel = co_await step(
                proxyConnect(std::move(conn.stream), joinHostPort(target.host, port), proxyAuthorization(proxy)),
                deadline);
            conn = tunnel ? std::move(*tunnel) : StreamResult{nullptr, "proxy CONNECT: timed out"};
        }
    }
    if (conn.stream && https) {
        conn = co_await tlsStep(std::move(conn), target.host, deadline);
    }
    co_return conn;
}

asio::awaitable<Exchange> requestOnce(Url target, HeaderList headers, Clock::time_point deadline) {
    Exchange exchange;
    // Checked after asHttp, so ws and wss reach here as http and https.
    if (target.scheme != "http" && target.scheme != "https") {
        exchange.error = "unsupported protocol scheme " + quote(target.scheme);
        co_return exchange;
    }
    if (target.host.empty()) {
        exchange.error = "no host in request URL";
        co_return exchange;
    }
    // The request head is built before connecting, so bad headers fail without touching the
    // network.
    auto head = requestHead("GET", target.target, headers);
    if (!head.text) {
        exchange.error = head.error;
        co_return exchange;
    }
    auto conn = co_await connectTo(target, deadline);
    if (!conn.stream) {
        exchange.error = conn.error;
        co_return exchange;
    }
    exchange.stream = std::move(conn.stream);
    auto written = co_await step(writeText(*exchange.stream, *head.text), deadline);
    // nullopt means the step timed out, and a non-empty string is the write's error.
    if (!written || !written->empty()) {
        exchange.error = written ? *written : "write request: timed out";
        co_return exchange;
    }
    // The reader is kept because it may already hold bytes past the head, which are needed for the
    // body or for the first frames.
    exchange.reader = std::make_unique<ResponseReader>(*exchange.stream);
    auto read = co_await step(exchange.reader->readHead(exchange.response), deadline);
    if (!read || !read->empty()) {
        exchange.error = read ? *read : "read answer: timed out";
    }
    co_return exchange;
}

}  // namespace

asio::awaitable<DialResult> dialWebSocket(std::string url, HeaderList headers,
                                          std::chrono::steady_clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    auto parsed = parseUrl(url);
    if (!parsed.url) {
        co_return dialFailure("failed to parse url: " + parsed.error);
    }
    // The same key is used on every hop of a redirect chain.
    const auto key = makeWebSocketKey();
    if (!key) {
        co_return requestFailure("cryptographic random source failed");
    }
    const Url first = asHttp(*parsed.url);
    Url target = first;
    for (;;) {
        // Each hop uses a new connection. The previous exchange is released when the loop
        // iteration ends.
        auto exchange = co_await requestOnce(target, handshakeHeaders(target, first, headers, *key), deadline);
        if (!exchange.error.empty()) {
            co_return requestFailure(exchange.error);
        }
        const auto& answer = exchange.response;
        // A redirect status without a Location falls through to checkHandshakeAnswer.
        if (isRedirect(answer.status) && !answer.header("Location").empty()) {
            // Resolved against the current hop, not the first URL.
            auto next = resolveUrl(target, answer.header("Location"));
            if (!next.url) {
                co_return requestFailure("redirect to an invalid Location: " + next.error);
            }
            target = asHttp(*next.url);
            continue;  // the time limit bounds how many redirects are followed
        }
        if (auto problem = checkHandshakeAnswer(answer, *key)) {
            // The body read uses its own limits, not the dial deadline.
            exchange.response.body = co_await exchange.reader->readBody(refusalBodyMax, refusalBodyLimit);
            exchange.stream->close();
            co_return dialFailure(*problem, std::move(exchange.response));
        }
        // Bytes buffered after the answer's head are the first frames, so they are taken before
        // the reader is dropped.
        std::string pending = exchange.reader->takeBuffered();
        exchange.reader.reset();
        auto conn = std::make_shared<wsConn>(std::move(exchange.stream), std::move(pending));
        co_return DialResult{std::move(conn), std::move(exchange.response), ""};
    }
}

}  // namespace lanbeam
