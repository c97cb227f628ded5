/*
 * Accepts connections, reads each one's first request head and routes it. A Host naming a tunnel
 * is relayed through that tunnel's session, a path ending in the connect path becomes a WebSocket
 * upgrade that starts a tunnel, and anything else gets the landing page or a refusal. Tunnels stay
 * in tunnels_ by grant id from Admit until forget removes them and releases the grant. stopTunnel
 * records a reason and cancels the tunnel's wake timer; runTunnel, waiting on that timer or the
 * session's end, then closes the session. Stop waits on drained_, which forget cancels when the
 * last tunnel goes.
 */
#include "server/service.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "server/duration.h"
#include "server/host_route.h"
#include "server/quote.h"
#include "server/relay.h"
#include "server/transports.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace server {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view connectPath = "/_tunnel/connect";
// How long a closing tunnel waits for its client to end the session itself.
constexpr auto closeMessageWait = std::chrono::seconds(5);
// Stop gives tunnels this long to close before it returns anyway.
constexpr auto drainLimit = std::chrono::seconds(8);
// After an answer of our own, how long unread request bytes are drained so
// the client sees the answer instead of a reset.
constexpr auto lingerLimit = std::chrono::seconds(2);

// find returns npos when there is no '?', and substr then keeps the whole target; "/a?b=1" gives
// "/a".
std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Connection and Upgrade are read as token lists, so a Connection of "keep-alive, upgrade" still
// counts.
bool isWebSocketUpgrade(const Request& request) {
    return request.method() == http::verb::get &&
           http::token_list(request[http::field::connection]).exists("upgrade") &&
           http::token_list(request[http::field::upgrade]).exists("websocket");
}

// Writes an answer of our own and ends the connection gently.
asio::awaitable<void> answer(std::shared_ptr<PublicConn> conn, std::string response) {
    auto [ec, n] = co_await conn->Write(asio::buffer(response));
    if (!ec) {
        co_await conn->CloseWrite();
        asio::steady_timer limit(conn->get_executor(), lingerLimit);
        std::array<char, 4096> sink;
        // The limit timer is made once, so 2 seconds bound the whole drain, and about 1 MiB at
        // most is read. Any read error, including the peer's end, stops it too. For TLS,
        // CloseWrite has already closed the socket, so the first read fails at once.
        for (std::size_t drained = 0; drained < 1024 * 1024;) {
            auto got = co_await (conn->Read(asio::buffer(sink)) || limit.async_wait(use_tuple));
            if (got.index() == 1 || std::get<0>(std::get<0>(got)) != error_code()) {
                break;
            }
            drained += std::get<1>(std::get<0>(got));
        }
    }
    co_await conn->Close();
}

// Only std::exception types are logged with their text; a null pointer means the coroutine
// finished normally.
void logFailure(const EventLog& log, std::exception_ptr failure) {
    if (!failure) {
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log(std::string("internal error: ") + e.what());
    }
}

}  // namespace

struct Service::Tunnel {
    // wake starts at the latest time point, so it never fires on its own; runTunnel moves it to a
    // guest's expiry.
    Tunnel(asio::any_io_executor executor, Grant g, std::string ip)
        : grant(std::move(g)), addr(std::move(ip)), wake(executor, asio::steady_timer::time_point::max()) {}

    Grant grant;
    std::string addr;
    std::shared_ptr<skein::Session> session;  // null until the upgrade is done
    // Stays none until stopTunnel sets it, and the first reason set is kept.
    StopReason stop = StopReason::none;
    asio::steady_timer wake;  // expires at a guest's expiry; cancelled to stop the tunnel
};

// site_ and registry_ read options_, which is already filled because it is declared before them.
// accounts.size() is read for site_ before registry_ takes accounts, for the same reason of
// declaration order.
Service::Service(asio::any_io_executor executor, Options options, Accounts accounts,
                 std::shared_ptr<asio::ssl::context> tls, EventLog log)
    : executor_(executor),
      options_(std::move(options)),
      site_{options_.tls() ? "https" : "http", options_.domain, options_.guestTTL, accounts.size() > 0},
      tls_(std::move(tls)),
      log_(std::move(log)),
      registry_(std::move(accounts),
                {options_.guestTTL, options_.grace, options_.maxTunnelsPerIP, options_.reserved}),
      acceptor_(executor),
      drained_(executor) {}

Service::~Service() = default;

std::optional<std::string> Service::Listen() {
    error_code ec;
    auto address = asio::ip::make_address(options_.listenHost, ec);
    if (ec) {
        return "invalid listen address " + options_.listenHost;
    }
    tcp::endpoint endpoint(address, options_.listenPort);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return "cannot listen on " + options_.listenHost + ":" + std::to_string(options_.listenPort) +
               ": " + ec.message();
    }
    // With listenPort 0 the system picks a port, so the domain is built from the bound one, for
    // example "localhost:54321".
    if (site_.domain.empty()) {
        site_.domain = "localhost:" + std::to_string(LocalEndpoint().port());
    }
    return std::nullopt;
}

tcp::endpoint Service::LocalEndpoint() const {
    error_code ec;
    // An error is ignored and yields a default endpoint.
    return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> Service::Run() {
    while (!stopping_) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        // These errors come from Stop closing the acceptor, and they end the loop.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            break;
        }
        if (ec) {
            // Out of descriptors and the like: wait a moment instead of spinning.
            asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Answers and multiplexer frames are small writes that must leave at
        // once, not wait for the peer's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        // Each connection runs on its own; an exception is only logged, so one connection's
        // failure does not end Run.
        asio::co_spawn(executor_, serveConnection(std::move(socket)),
                       [log = log_](std::exception_ptr e) { logFailure(log, e); });
    }
}

asio::awaitable<void> Service::Stop() {
    if (stopping_) {
        co_return;
    }
    stopping_ = true;
    error_code ec;
    acceptor_.close(ec);
    std::vector<TunnelID> ids;
    for (const auto& [id, tunnel] : tunnels_) {
        ids.push_back(id);
    }
    // This only marks and wakes each tunnel; their runTunnel coroutines close the sessions and
    // call forget later.
    for (auto id : ids) {
        stopTunnel(id, StopReason::shutdown);
    }
    // forget cancels drained_ when the last tunnel leaves, ending this wait early; otherwise Stop
    // returns after drainLimit with tunnels still open.
    if (!tunnels_.empty()) {
        drained_.expires_after(drainLimit);
        co_await drained_.async_wait(use_tuple);
    }
}

asio::awaitable<void> Service::serveConnection(tcp::socket socket) {
    std::shared_ptr<PublicConn> conn;
    if (tls_) {
        auto [ec, tlsConnection] = co_await tlsConn(std::move(socket), *tls_, options_.handshakeTimeout);
        if (ec) {
            co_return;
        }
        conn = tlsConnection;
    } else {
        conn = plainConn(std::move(socket));
    }
    // The same handshake timeout bounds the TLS handshake and then, separately, the head.
    auto head = co_await readRequestHead(*conn, options_.handshakeTimeout);
    if (auto* error = std::get_if<HeadError>(&head)) {
        switch (*error) {
        // closed gets no answer because the client is gone; the other errors get a status before
        // the connection ends.
        case HeadError::closed: co_await conn->Close(); break;
        case HeadError::timeout: co_await answer(conn, refusalResponse(408, "request head took too long")); break;
        case HeadError::tooLarge: co_await answer(conn, refusalResponse(431, "request head too large")); break;
        case HeadError::malformed: co_await answer(conn, refusalResponse(400, "malformed request")); break;
        }
        co_return;
    }
    co_await serveHead(conn, std::move(std::get<RequestHead>(head)));
}

asio::awaitable<void> Service::serveHead(std::shared_ptr<PublicConn> conn, RequestHead head) {
    // Host decides first, so a tunnel's host never reaches the connect path or the landing page.
    auto route = routeHost(head.request[http::field::host], site_.domain);
    if (route.kind == HostRoute::tunnel) {
        co_await servePublic(conn, std::move(head), route.name);
    } else if (pathOf(head.request.target()).ends_with(connectPath)) {
        co_await serveConnect(conn, head);
    } else {
        co_await serveLanding(conn, head);
    }
}

asio::awaitable<void> Service::servePublic(std::shared_ptr<PublicConn> conn, RequestHead head,
                                           std::string name) {
    bool headOnly = head.request.method() == http::verb::head;
    // Copied out before head is moved into relayPublic.
    std::string host(head.request[http::field::host]);
    auto route = registry_.Lookup(name, Clock::now());
    if (route.kind == Route::unknown) {
        co_await answer(conn, httpResponse(404, "text/html; charset=utf-8", notFoundPage(host), headOnly));
        co_return;
    }
    auto tunnel = tunnels_.find(route.id);
    // A tunnel still in its WebSocket handshake is already in tunnels_ with a null session, so its
    // requests get 502 until the session is set.
    if (route.kind == Route::gone || tunnel == tunnels_.end() || !tunnel->second->session) {
        co_await answer(conn, httpResponse(502, "text/html; charset=utf-8", badGatewayPage(host), headOnly));
        co_return;
    }
    auto session = tunnel->second->session;
    auto [ec, stream] = co_await session->OpenStream();
    if (ec) {
        co_await answer(conn, httpResponse(502, "text/html; charset=utf-8", badGatewayPage(host), headOnly));
        co_return;
    }
    // raw holds the head and any bytes after it, so the tunnel receives the request exactly as
    // sent.
    co_await relayPublic(conn, stream, std::move(head.raw));
}

asio::awaitable<void> Service::serveLanding(std::shared_ptr<PublicConn> conn, const RequestHead& head) {
    auto method = head.request.method();
    bool headOnly = method == http::verb::head;
    auto path = pathOf(head.request.target());
    if (method != http::verb::get && !headOnly) {
        co_await answer(conn, refusalResponse(405, "only GET and HEAD are served here"));
    } else if (path == "/" || path == "/index.html") {
        co_await answer(conn, httpResponse(200, "text/html; charset=utf-8", landingPage(site_), headOnly));
    } else {
        co_await answer(conn, httpResponse(404, "text/plain; charset=utf-8", "not found\n", headOnly));
    }
}

// X-Tunnel-Url is always sent; the other headers are sent only when the grant or options carry a
// value.
HeaderList Service::answerHeaders(const Grant& grant) const {
    HeaderList headers{{"X-Tunnel-Url", site_.link(grant.name)}};
    if (!grant.user.empty()) {
        headers.emplace_back("X-Tunnel-User", grant.user);
    }
    if (!grant.guestID.empty()) {
        headers.emplace_back("X-Tunnel-Guest", grant.guestID);
    }
    if (grant.expires) {
        headers.emplace_back("X-Tunnel-Expires", utcText(*grant.expires));
    }
    if (!options_.notice.empty()) {
        headers.emplace_back("X-Tunnel-Notice", options_.notice);
    }
    return headers;
}

asio::awaitable<void> Service::serveConnect(std::shared_ptr<PublicConn> conn, const RequestHead& head) {
    const auto& request = head.request;
    if (!isWebSocketUpgrade(request)) {
        co_await answer(conn, refusalResponse(426, "this address takes WebSocket upgrades only"));
        co_return;
    }
    ConnectRequest wanted;
    if (auto auth = request.find(http::field::authorization); auth != request.end()) {
        wanted.authorization = std::string(auth->value());
    }
    wanted.guestID = std::string(request["X-Tunnel-Guest"]);
    wanted.subdomain = std::string(request["X-Tunnel-Subdomain"]);
    wanted.addr = conn->RemoteIP();
    auto decision = registry_.Admit(wanted, Clock::now());
    if (auto* refusal = std::get_if<Refusal>(&decision)) {
        log_("refused a tunnel from " + wanted.addr + ": " + std::to_string(refusal->status) + " " +
             refusal->message);
        co_await answer(conn, refusalResponse(refusal->status, refusal->message));
        co_return;
    }
    auto& grant = std::get<Grant>(decision);
    auto tunnel = std::make_shared<Tunnel>(executor_, grant, wanted.addr);
    // Stored before the handshake so stopTunnel, from Stop or a later replacement, can reach it;
    // the stop check after the handshake then catches it.
    tunnels_[grant.id] = tunnel;
    if (grant.replaced != 0) {
        // The old tunnel with this name is only marked here; its own runTunnel closes its session.
        stopTunnel(grant.replaced, StopReason::replaced);
    }
    auto [ec, ws] = co_await conn->AcceptWebSocket(request, answerHeaders(grant), options_.handshakeTimeout);
    // A stop that came during the handshake is caught here, because no wake wait existed for the
    // cancel to end.
    if (ec || tunnel->stop != StopReason::none) {
        if (ws) {
            co_await ws->Close();
        }
        // forget runs on every early exit, so the grant is released and Stop is not left waiting.
        forget(*tunnel);
        co_return;
    }
    auto config = skein::DefaultConfig();
    auto [sec, session] = skein::Session::Client(ws, config);
    if (sec) {
        co_await ws->Close();
        forget(*tunnel);
        co_return;
    }
    tunnel->session = session;
    co_await runTunnel(tunnel);
}

asio::awaitable<void> Service::runTunnel(std::shared_ptr<Tunnel> tunnel) {
    const auto& grant = tunnel->grant;
    // Users' grants have no expiry, so wake stays at the far future. A past expiry gives a
    // negative duration, and the wait then ends at once.
    if (grant.expires) {
        auto left = *grant.expires - Clock::now();
        tunnel->wake.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(left));
    }
    log_("tunnel " + grant.name + " online " +
         (grant.user.empty() ? "for a guest until " + utcText(*grant.expires) : "for user " + grant.user) +
         ", from " + tunnel->addr);
    bool expired = false;
    // A stop set before this point cancelled no wait, so it is checked here instead.
    if (tunnel->stop == StopReason::none) {
        auto ended = co_await (tunnel->session->Wait() || tunnel->wake.async_wait(use_tuple));
        // Only a wake that ran out, without a cancel and without a stop reason, counts as expiry.
        // A cancelled wait completes with an error, and a session end takes index 0.
        expired = ended.index() == 1 && !std::get<0>(std::get<1>(ended)) && tunnel->stop == StopReason::none;
    }
    // Only expiry sends the close message through endTunnel; every other case closes the session
    // directly.
    if (expired) {
        registry_.Expire(grant.guestID, Clock::now());
        co_await endTunnel(tunnel, "expired");
        log_("tunnel " + grant.name + " expired");
    } else if (tunnel->stop == StopReason::replaced) {
        co_await tunnel->session->Close();
        log_("tunnel " + grant.name + " moved to a new connection from " + tunnel->addr);
    } else if (tunnel->stop == StopReason::shutdown) {
        co_await tunnel->session->Close();
        log_("tunnel " + grant.name + " closed: service stopping");
    } else {
        co_await tunnel->session->Close();
        log_("tunnel " + grant.name + " offline: connection lost (name kept for " +
             formatDuration(options_.grace) + ")");
    }
    // tunnel is held by this coroutine's shared_ptr, so the reference forget takes stays valid
    // after its map entry is erased.
    forget(*tunnel);
}

// The close message ends the client's run for good; the client then closes
// the session, and we close it ourselves if it does not.
asio::awaitable<void> Service::endTunnel(std::shared_ptr<Tunnel> tunnel, std::string reason) {
    auto session = tunnel->session;
    auto [ec, stream] = co_await session->OpenStream();
    if (!ec) {
        // The explicit length 14 counts the leading NUL and the 13 characters after it; without it
        // the string would stop at the NUL.
        std::string message = std::string("\0tunnel-close ", 14) + reason + "\r\n";
        co_await stream->Write(asio::buffer(message));
        co_await stream->Close();
        asio::steady_timer limit(executor_, closeMessageWait);
        // Closing the stream ends the message; then up to closeMessageWait passes for the client
        // to end the session itself.
        co_await (session->Wait() || limit.async_wait(use_tuple));
    }
    // Runs in every case, including when OpenStream failed and no message was sent.
    co_await session->Close();
}

void Service::stopTunnel(TunnelID id, StopReason reason) {
    auto found = tunnels_.find(id);
    // Unknown ids and tunnels already stopping are ignored, so the first reason stays.
    if (found == tunnels_.end() || found->second->stop != StopReason::none) {
        return;
    }
    found->second->stop = reason;
    // Ends runTunnel's wait on wake if one is pending; otherwise the stop field alone tells
    // serveConnect or runTunnel.
    found->second->wake.cancel();
}

void Service::forget(const Tunnel& tunnel) {
    registry_.Release(tunnel.grant.id, Clock::now());
    tunnels_.erase(tunnel.grant.id);
    // Only while stopping, since drained_ is waited on nowhere but in Stop.
    if (stopping_ && tunnels_.empty()) {
        drained_.cancel();
    }
}

}  // namespace server
