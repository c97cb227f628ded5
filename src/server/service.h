// The tunnel service: one listening address for tunnel connections, public
// requests routed by Host to their tunnel, and the landing page.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/event_log.h"
#include "server/options.h"
#include "server/pages.h"
#include "server/public_conn.h"
#include "server/registry.h"
#include "server/request_head.h"

namespace skein {
class Session;
}

namespace server {

class Service {
public:
    // `tls` null: plain http and ws.
    Service(asio::any_io_executor executor, Options options, Accounts accounts,
            std::shared_ptr<asio::ssl::context> tls, EventLog log);
    ~Service();

    // Binds the listening address; an error text when it cannot.
    std::optional<std::string> Listen();
    asio::ip::tcp::endpoint LocalEndpoint() const;
    const SiteInfo& Site() const { return site_; }

    // Accepts connections until Stop.
    asio::awaitable<void> Run();
    // Stops accepting and closes every tunnel without the close message, so
    // clients reconnect when the service is back; returns when they are closed.
    asio::awaitable<void> Stop();

private:
    struct Tunnel;
    enum class StopReason { none, replaced, shutdown };

    asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket);
    asio::awaitable<void> serveHead(std::shared_ptr<PublicConn> conn, RequestHead head);
    asio::awaitable<void> servePublic(std::shared_ptr<PublicConn> conn, RequestHead head, std::string name);
    asio::awaitable<void> serveConnect(std::shared_ptr<PublicConn> conn, const RequestHead& head);
    asio::awaitable<void> serveLanding(std::shared_ptr<PublicConn> conn, const RequestHead& head);
    asio::awaitable<void> runTunnel(std::shared_ptr<Tunnel> tunnel);
    asio::awaitable<void> endTunnel(std::shared_ptr<Tunnel> tunnel, std::string reason);
    void stopTunnel(TunnelID id, StopReason reason);
    void forget(const Tunnel& tunnel);
    HeaderList answerHeaders(const Grant& grant) const;

    asio::any_io_executor executor_;
    Options options_;
    SiteInfo site_;
    std::shared_ptr<asio::ssl::context> tls_;
    EventLog log_;
    Registry registry_;
    asio::ip::tcp::acceptor acceptor_;
    std::map<TunnelID, std::shared_ptr<Tunnel>> tunnels_;
    bool stopping_ = false;
    asio::steady_timer drained_;
};

}  // namespace server
