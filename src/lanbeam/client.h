// One tunnel for the whole run of the http command: what the run knows, what
// it learns from the service, and the tasks that keep it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lanbeam/local_time.h"
#include "lanbeam/run_context.h"
#include "lanbeam/ws_dial.h"
#include "skein/conn.h"

namespace lanbeam {

using namespace std::chrono_literals;

// A refusal that ends the run at once instead of being retried.
struct fatalError {
    std::string message;
};

// How a session ended: a plain error to retry, or a fatal one.
using sessionError = std::variant<std::string, fatalError>;

std::string errorMessage(const sessionError& err);

struct sessionResult {
    bool established = false;  // the banner was printed and streams were accepted
    sessionError error;
};

// Time limits and clocks; tests shorten them or look in.
struct ClientTiming {
    std::chrono::steady_clock::duration handshakeLimit = 15s;
    std::chrono::steady_clock::duration connectLimit = 5s;
    std::chrono::nanoseconds keepAliveInterval = 20s;
    std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
    // The wait between attempts; ends early when the run is stopped.
    std::function<boost::asio::awaitable<void>(RunContext&, std::chrono::nanoseconds)> pause;
};

class client : public std::enable_shared_from_this<client> {
public:
    // Set by the http command before the run.
    std::string connectURL;
    std::string token;
    std::string subdomain;  // also the assigned name after the first connection
    std::int64_t port = 0;
    std::string target;
    std::function<void(std::string cause)> stop;
    std::string site;

    // Learned from the service.
    std::string assigned;
    std::string guestID;
    std::shared_ptr<boost::asio::steady_timer> expiry;  // the guest warning, once set
    std::string closedBy;  // written by the relay just before it calls stop

    ClientTiming timing;

    // Connects again and again until the run context is done, then prints
    // the end message. Ends the process on a fatal refusal.
    boost::asio::awaitable<void> run(RunContext& ctx);

    // One connection: handshake, multiplexer, banner, accept loop.
    boost::asio::awaitable<sessionResult> session(RunContext& ctx);

    // Serves one accepted stream: the close message or one relayed exchange.
    boost::asio::awaitable<void> handle(std::shared_ptr<skein::Conn> stream);

private:
    boost::asio::awaitable<sessionResult> serve(RunContext& ctx, DialResult dialed);
    void announce(boost::asio::any_io_executor ex, const HandshakeResponse& response);
    void armGuestWarning(boost::asio::any_io_executor ex, WallClock::time_point expires);
};

// The real pause: a timer raced against the run context.
boost::asio::awaitable<void> pauseUnlessStopped(RunContext& ctx, std::chrono::nanoseconds d);

}  // namespace lanbeam
