/*
 * Opens a tunnel through an HTTP proxy. It writes a CONNECT request head carrying Host and, when
 * given, Proxy-Authorization, then reads the proxy's response head and accepts any 2xx status. On
 * success it hands back the same stream, now connected to the authority. Every failure returns a
 * null stream with a message that starts with "proxy".
 */
#include "lanbeam/proxy_connect.h"

#include "lanbeam/http_exchange.h"

namespace lanbeam {

asio::awaitable<StreamResult> proxyConnect(std::unique_ptr<ByteStream> stream, std::string authority,
                                           std::optional<std::string> authorization) {
    HeaderList headers{{"Host", authority}};
    if (authorization) {
        headers.emplace_back("Proxy-Authorization", *authorization);
    }
    auto head = requestHead("CONNECT", authority, headers);
    if (!head.text) {
        co_return StreamResult{nullptr, "proxy CONNECT: " + head.error};
    }
    if (auto error = co_await writeText(*stream, *head.text); !error.empty()) {
        co_return StreamResult{nullptr, "proxy CONNECT: " + error};
    }
    ResponseReader reader(*stream);
    HandshakeResponse answer;
    if (auto error = co_await reader.readHead(answer); !error.empty()) {
        co_return StreamResult{nullptr, "proxy CONNECT: " + error};
    }
    // Only the status class counts: 200 gives 2 and is accepted; 407 gives 4 and is refused, with
    // the proxy's status text in the message.
    if (answer.status / 100 != 2) {
        co_return StreamResult{nullptr, "proxy refused CONNECT to " + authority + ": " + answer.statusText()};
    }
    // Neither TLS nor an HTTP request lets the far end speak first.
    if (!reader.takeBuffered().empty()) {
        co_return StreamResult{nullptr, "proxy CONNECT: data before the tunnel was used"};
    }
    // Nothing has been read past the response head, so the caller can start TLS or HTTP on the
    // stream from its first byte.
    co_return StreamResult{std::move(stream), ""};
}

}  // namespace lanbeam
