// The run's stop switch: stopped once, with a cause, by a stop signal or by
// the service's close message; every wait of the tunnel client races done().
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lanbeam {

class RunContext {
public:
    explicit RunContext(boost::asio::any_io_executor ex);
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    // Makes the context done; the first cause is kept, later calls do nothing.
    void stop(std::string cause);
    bool isDone() const { return done_; }
    const std::string& cause() const { return cause_; }

    // Completes once the context is done. Cancelling the awaiting coroutine
    // (the losing side of a || race) ends it early.
    boost::asio::awaitable<void> done();

private:
    bool done_ = false;
    std::string cause_;
    // Never expires on its own: cancelling it once wakes every waiter.
    boost::asio::steady_timer wake_;
};

}  // namespace lanbeam
