// The run context: done once the user stops the program or the service
// closes the tunnel. Every wait of the tunnel client also waits on it.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lanbeam {

class RunContext {
public:
    explicit RunContext(boost::asio::any_io_executor ex);

    // Makes the context done; the first cause is kept, later calls do nothing.
    void stop(std::string cause);
    bool done() const { return done_; }
    const std::string& cause() const { return cause_; }

    // Completes once the context is done (at once when it already is).
    boost::asio::awaitable<void> wait();

    // Waits for the duration or until the context is done; true when the
    // full duration passed.
    boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d);

private:
    // Never expires by itself; cancelling it wakes every waiter at once.
    boost::asio::steady_timer broadcast_;
    bool done_ = false;
    std::string cause_;
};

}  // namespace lanbeam
