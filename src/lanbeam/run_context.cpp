#include "lanbeam/run_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanbeam {

namespace asio = boost::asio;

RunContext::RunContext(asio::any_io_executor ex) : wake_(ex, asio::steady_timer::time_point::max()) {}

void RunContext::stop(std::string cause) {
    if (done_) {
        return;
    }
    done_ = true;
    cause_ = std::move(cause);
    wake_.cancel();
}

asio::awaitable<void> RunContext::done() {
    while (!done_) {
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return;  // our own wait was cancelled, not the context stopped
        }
    }
}

}  // namespace lanbeam
