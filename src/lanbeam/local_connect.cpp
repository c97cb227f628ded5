#include "lanbeam/local_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanbeam/with_timeout.h"

namespace lanbeam {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
    std::string host;
    std::string port;
    std::string error;
};

// "host:port" with the host in brackets when it holds colons.
HostPort splitHostPort(std::string_view target) {
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        return {"", "", "missing port in address"};
    }
    std::string_view host = target.substr(0, colon);
    std::string_view port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find_first_of("[]") != std::string_view::npos) {
            return {"", "", "unexpected '[' or ']' in address"};
        }
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return {"", "", "too many colons in address"};
    }
    return {std::string(host), std::string(port), ""};
}

asio::awaitable<ConnectResult> resolveAndConnect(std::string target) {
    auto hp = splitHostPort(target);
    if (!hp.error.empty()) {
        co_return ConnectResult{nullptr, "dial tcp " + target + ": " + hp.error};
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(hp.host, hp.port, use_tuple);
    if (rec) {
        co_return ConnectResult{nullptr, "dial tcp: lookup " + hp.host + ": " + rec.message()};
    }
    tcp::socket socket(ex);
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) {
        co_return ConnectResult{nullptr, "dial tcp " + target + ": connect: " + cec.message()};
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return ConnectResult{std::make_shared<skein::TcpConn>(std::move(socket)), ""};
}

}  // namespace

asio::awaitable<ConnectResult> connectLocal(std::string target, std::chrono::steady_clock::duration limit) {
    auto result = co_await withTimeout(resolveAndConnect(target), limit);
    if (!result) {
        co_return ConnectResult{nullptr, "dial tcp " + target + ": i/o timeout"};
    }
    co_return std::move(*result);
}

}  // namespace lanbeam
