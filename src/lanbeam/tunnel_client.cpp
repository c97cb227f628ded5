#include "lanbeam/tunnel_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lanbeam/client.h"
#include "lanbeam/platform/platform.h"

namespace lanbeam {

namespace asio = boost::asio;

namespace {

std::shared_ptr<client> makeClient(const TunnelOptions& options, RunContext& ctx) {
    auto c = std::make_shared<client>();
    c->connectURL = options.connectURL;
    c->token = options.token;
    c->subdomain = options.subdomain;
    c->port = options.port;
    c->target = options.target;
    c->site = options.site;
    c->stop = [&ctx](std::string cause) { ctx.stop(std::move(cause)); };
    return c;
}

}  // namespace

int runTunnel(const TunnelOptions& options) {
    asio::io_context io;
    RunContext ctx(io.get_executor());
    bool finished = false;
    {
        platform::StopSignals signals(io.get_executor(), [&ctx] { ctx.stop("interrupted"); });
        auto tunnel = makeClient(options, ctx);
        asio::co_spawn(io, tunnel->run(ctx), [&](std::exception_ptr) {
            finished = true;
            io.stop();  // relay tasks and the guest warning end with the run
        });
        io.run();
        platform::StopSignals::runFinished();
    }
    return finished ? 0 : 1;
}

}  // namespace lanbeam
