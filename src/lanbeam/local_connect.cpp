/*
 * Opens the TCP connection to the local app within a time limit. connectLocal runs
 * resolveAndConnect under withTimeout. resolveAndConnect splits the target, resolves it through
 * lookup, connects to the endpoints and wraps the socket in a TcpConn. lookup moves its state into
 * a shared object, so an abandoned name lookup can end on its own after the caller has stopped
 * waiting. Every failure comes back as a message beginning with "dial tcp".
 */
#include "lanbeam/local_connect.h"

#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
    // The last colon starts the port, so "[::1]:8080" gives host "[::1]" and port "8080", and the
    // brackets are then stripped. "::1:8080" without brackets is rejected as too many colons.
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

// The system's name lookup cannot be interrupted, and a race waits for both
// sides to finish: so the lookup runs on its own and reports through shared
// state and a timer that either its end or a cancellation wakes. An
// abandoned lookup finishes later, unseen, and the time limit holds.
struct Lookup {
    // The timer is set to the largest time point, so only a cancel ever wakes it.
    explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
    tcp::resolver resolver;
    asio::steady_timer done;
    std::optional<std::tuple<boost::system::error_code, tcp::resolver::results_type>> result;
};

asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> lookup(const std::string& host,
                                                                                           const std::string& port) {
    auto state = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    // The handler holds its own shared pointer, so the state outlives an abandoned coroutine until
    // the lookup ends.
    state->resolver.async_resolve(host, port, [state](boost::system::error_code ec, tcp::resolver::results_type r) {
        state->result.emplace(ec, std::move(r));
        // The result is stored before cancelling, so the woken waiter finds it.
        state->done.cancel();
    });
    co_await state->done.async_wait(use_tuple);
    // Waking without a result means the wait itself was cancelled, as when the time limit ends it.
    if (!state->result) {
        co_return std::tuple{boost::system::error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
    }
    co_return std::move(*state->result);
}

asio::awaitable<ConnectResult> resolveAndConnect(std::string target) {
    auto hp = splitHostPort(target);
    if (!hp.error.empty()) {
        co_return ConnectResult{nullptr, "dial tcp " + target + ": " + hp.error};
    }
    auto ex = co_await asio::this_coro::executor;
    auto [rec, endpoints] = co_await lookup(hp.host, hp.port);
    if (rec) {
        co_return ConnectResult{nullptr, "dial tcp: lookup " + hp.host + ": " + rec.message()};
    }
    tcp::socket socket(ex);
    // async_connect tries the resolved endpoints in turn until one connects. When none does, the
    // error reported is the last one.
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (cec) {
        co_return ConnectResult{nullptr, "dial tcp " + target + ": connect: " + cec.message()};
    }
    boost::system::error_code ignored;
    // no_delay sends small writes at once. Its failure is ignored, since the connection still
    // works without it.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return ConnectResult{std::make_shared<skein::TcpConn>(std::move(socket)), ""};
}

}  // namespace

asio::awaitable<ConnectResult> connectLocal(std::string target, std::chrono::steady_clock::duration limit) {
    auto result = co_await withTimeout(resolveAndConnect(target), limit);
    // An empty result means the limit ran out before resolving and connecting finished.
    if (!result) {
        co_return ConnectResult{nullptr, "dial tcp " + target + ": i/o timeout"};
    }
    co_return std::move(*result);
}

}  // namespace lanbeam
