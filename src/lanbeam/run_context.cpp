/*
 * A one-shot stop signal: stop records the first cause and cancels a timer set never to expire,
 * which wakes every coroutine in wait; sleep races its own timer against wait.
 */
#include "lanbeam/run_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanbeam {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

RunContext::RunContext(asio::any_io_executor ex)
    : broadcast_(ex, std::chrono::steady_clock::time_point::max()) {}

void RunContext::stop(std::string cause) {
    if (done_) {
        return;
    }
    done_ = true;
    cause_ = std::move(cause);
    broadcast_.cancel();
}

asio::awaitable<void> RunContext::wait() {
    // as_tuple hands back the cancellation as a value, not an exception; done_ is then checked
    // again.
    while (!done_) {
        co_await broadcast_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<bool> RunContext::sleep(std::chrono::steady_clock::duration d) {
    if (done_) {
        co_return false;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wait());
    // Index 0 means the timer won the race; done_ covers both ending together.
    co_return result.index() == 0 && !done_;
}

}  // namespace lanbeam
