// Bounding a coroutine's run time.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanbeam {

// Runs op until it ends or the deadline passes; nullopt when time ran out,
// and op is then cancelled. op reports its errors as values, so both racers
// complete on failure as well as on success.
template <class T>
boost::asio::awaitable<std::optional<T>> untilDeadline(boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto result = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (result.index() == 0) {
        co_return std::move(std::get<0>(result));
    }
    co_return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::optional<T>> withTimeout(boost::asio::awaitable<T> op,
                                                     std::chrono::steady_clock::duration limit) {
    return untilDeadline(std::move(op), std::chrono::steady_clock::now() + limit);
}

}  // namespace lanbeam
