/*
 * Runs one tunnel on its own io_context until the run coroutine ends. It copies the options into a
 * shared Client, sends both the client's stop callback and the stop signals to the RunContext, and
 * rethrows any exception the run ended with. Returns 0 whenever the run finishes without an
 * exception.
 */
#include "lanbeam/tunnel_client.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lanbeam/platform/platform.h"
#include "lanbeam/tunnel_run.h"

namespace lanbeam {

int runTunnel(const TunnelOptions& options) {
    boost::asio::io_context io;
    RunContext ctx(io.get_executor());

    auto client = std::make_shared<Client>();
    client->connectURL = options.connectURL;
    client->token = options.token;
    client->subdomain = options.subdomain;
    client->port = options.port;
    client->target = options.target;
    client->site = options.site;
    // Captures ctx by reference, which holds because io.run() returns before ctx leaves this
    // function.
    client->stop = [&ctx](std::string cause) { ctx.stop(std::move(cause)); };

    {
        platform::StopSignals signals(io.get_executor(), [&ctx] { ctx.stop("interrupted"); });
        std::exception_ptr failure;
        // The completion handler receives the run's exception, or null if it ended normally.
        boost::asio::co_spawn(io, run(client, ctx), [&](std::exception_ptr e) {
            failure = e;
            // Relays and the guest warning may still wait; the run is over.
            io.stop();
        });
        io.run();
        // Called after io.run() returns and while signals is still in scope; the block then
        // destroys signals before the return.
        platform::StopSignals::runFinished();
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    return 0;
}

}  // namespace lanbeam
