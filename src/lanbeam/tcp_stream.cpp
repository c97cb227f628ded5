/*
 * Wraps a connected TCP socket as a ByteStream and opens one by resolving the host and connecting;
 * lookup runs the resolver beside a timer so that cancelling the awaiting coroutine ends the wait
 * even while resolution is still running.
 */
#include "lanbeam/tcp_stream.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanbeam {

namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
        // Nagle's algorithm is turned off so small writes go out at once; a failure to set it is
        // ignored.
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    executor_type get_executor() override { return socket_.get_executor(); }

    void close() override {
        error_code ignored;
        socket_.close(ignored);
    }

protected:
    void readSome(asio::mutable_buffer buf, IoHandler handler) override {
        socket_.async_read_some(buf, std::move(handler));
    }
    void writeSome(asio::const_buffer buf, IoHandler handler) override {
        socket_.async_write_some(buf, std::move(handler));
    }
    void shutdown(DoneHandler handler) override {
        error_code ec;
        // Only the send side closes, so replies can still be read; the handler is posted rather
        // than called here, so it never runs inside the caller of shutdown.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        asio::post(socket_.get_executor(), [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }

private:
    tcp::socket socket_;
};

// The system's resolver cannot be interrupted, so the lookup runs on its own
// and this coroutine waits on a timer that either the lookup's end or a
// cancellation wakes. An abandoned lookup finishes later and is dropped.
struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
    tcp::resolver resolver;
    asio::steady_timer done;
    std::optional<std::tuple<error_code, tcp::resolver::results_type>> result;
};

asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> lookup(const std::string& host,
                                                                             std::uint16_t port) {
    // The state is shared with the completion lambda, which keeps it alive after this coroutine
    // returns early.
    auto state = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    state->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                  [state](error_code ec, tcp::resolver::results_type results) {
                                      state->result.emplace(ec, std::move(results));
                                      state->done.cancel();
                                  });
    // The wake comes either from the lambda cancelling the timer or from cancellation of this
    // coroutine; only the former leaves a result.
    co_await state->done.async_wait(use_tuple);
    if (!state->result) {
        // Cancelled before the lookup finished: the resolver is asked to stop and the caller gets
        // operation_aborted.
        state->resolver.cancel();
        co_return std::tuple{error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
    }
    co_return std::move(*state->result);
}

}  // namespace

std::unique_ptr<ByteStream> makeTcpStream(tcp::socket socket) {
    return std::make_unique<TcpStream>(std::move(socket));
}

std::string joinHostPort(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

asio::awaitable<StreamResult> dialTcp(std::string host, std::uint16_t port) {
    auto [lookupError, endpoints] = co_await lookup(host, port);
    if (lookupError) {
        co_return StreamResult{nullptr, "lookup " + host + ": " + lookupError.message()};
    }
    tcp::socket socket(co_await asio::this_coro::executor);
    // async_connect tries the resolved endpoints in order and stops at the first that accepts.
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (connectError) {
        co_return StreamResult{nullptr, "connect to " + joinHostPort(host, port) + ": " + connectError.message()};
    }
    co_return StreamResult{makeTcpStream(std::move(socket)), ""};
}

}  // namespace lanbeam
