#include "lanbeam/local_connect.h"

#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanbeam {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
    std::string host;
    std::string port;
};

// The last colon separates the port; one pair of brackets around the host is removed.
std::optional<HostPort> splitTarget(const std::string& target) {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = target.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return HostPort{host, target.substr(colon + 1)};
}

// The system's name lookup cannot be interrupted: it runs on its own and
// reports through shared state; an abandoned lookup finishes later unseen.
struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
    tcp::resolver resolver;
    asio::steady_timer done;
    std::optional<std::tuple<error_code, tcp::resolver::results_type>> result;
};

asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> lookup(const HostPort& address) {
    auto state = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    state->resolver.async_resolve(address.host, address.port, tcp::resolver::numeric_service,
                                  [state](error_code ec, tcp::resolver::results_type results) {
                                      state->result.emplace(ec, std::move(results));
                                      state->done.cancel();
                                  });
    co_await state->done.async_wait(use_tuple);
    if (!state->result) {
        co_return std::tuple{error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
    }
    co_return std::move(*state->result);
}

asio::awaitable<LocalConnection> dial(std::string target) {
    auto address = splitTarget(target);
    if (!address) {
        co_return LocalConnection{nullptr, "dial tcp " + target + ": missing port in address"};
    }
    auto [lookupError, endpoints] = co_await lookup(*address);
    if (lookupError) {
        co_return LocalConnection{nullptr, "dial tcp: lookup " + address->host + ": " + lookupError.message()};
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (connectError) {
        co_return LocalConnection{nullptr, "dial tcp " + target + ": " + connectError.message()};
    }
    co_return LocalConnection{std::make_shared<skein::TcpConn>(std::move(socket)), ""};
}

}  // namespace

asio::awaitable<LocalConnection> connectLocal(std::string target, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (dial(target) || timer.async_wait(use_tuple));
    if (result.index() == 1) {
        co_return LocalConnection{nullptr, "dial tcp " + target + ": i/o timeout"};
    }
    co_return std::move(std::get<0>(result));
}

}  // namespace lanbeam
