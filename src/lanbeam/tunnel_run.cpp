// The run: connect, and after a failure or a loss wait and connect again,
// until the run context is done.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanbeam/client.h"
#include "lanbeam/console.h"
#include "lanbeam/duration_text.h"

namespace lanbeam {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::nanoseconds firstBackoff = 1s;
constexpr std::chrono::nanoseconds maxBackoff = 30s;

}  // namespace

asio::awaitable<void> pauseUnlessStopped(RunContext& ctx, std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.done());
}

asio::awaitable<void> client::run(RunContext& ctx) {
    auto backoff = firstBackoff;
    while (!ctx.isDone()) {
        sessionResult result = co_await session(ctx);
        if (ctx.isDone()) {
            break;
        }
        if (result.established && subdomain.empty() && !assigned.empty()) {
            subdomain = assigned;  // later connections ask for the same name
        }
        if (std::holds_alternative<fatalError>(result.error)) {
            logFatal("error: " + errorMessage(result.error));
        }
        if (result.established) {
            logMessage("connection lost (" + errorMessage(result.error) + "), reconnecting...");
            backoff = firstBackoff;
        } else {
            logMessage("cannot connect (" + errorMessage(result.error) + "), retrying in " + durationText(backoff));
        }
        // Not a conditional expression: g++ 12 destroys its awaitable twice.
        if (timing.pause) {
            co_await timing.pause(ctx, backoff);
        } else {
            co_await pauseUnlessStopped(ctx, backoff);
        }
        backoff = std::min(backoff * 2, maxBackoff);
    }
    if (!closedBy.empty()) {
        std::string end = "\n  tunnel closed: " + closedBy + "\n";
        if (!guestID.empty()) {
            end += "  run the same command again for a new link, or log in at " + site + " for a permanent one\n";
        }
        printOut(end);
    } else {
        printOut("\nbye\n");
    }
}

}  // namespace lanbeam
