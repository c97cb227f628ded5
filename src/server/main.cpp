// lanbeam-server: a self-hostable tunnel service for lanbeam clients.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "server/service.h"
#include "server/transports.h"

namespace {

int fail(const std::string& message) {
    std::string line = "lanbeam-server: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    auto parsed = server::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* done = std::get_if<server::OptionsExit>(&parsed)) {
        std::fwrite(done->text.data(), 1, done->text.size(), done->status == 0 ? stdout : stderr);
        return done->status;
    }
    auto options = std::get<server::Options>(parsed);

    server::Accounts accounts;
    if (!options.tokensFile.empty()) {
        auto loaded = server::Accounts::Load(options.tokensFile);
        if (auto* error = std::get_if<std::string>(&loaded)) {
            return fail(*error);
        }
        accounts = std::get<server::Accounts>(loaded);
    }
    std::shared_ptr<asio::ssl::context> tls;
    if (options.tls()) {
        auto loaded = server::loadTlsContext(options.tlsCert, options.tlsKey);
        if (auto* error = std::get_if<std::string>(&loaded)) {
            return fail(*error);
        }
        tls = std::get<std::shared_ptr<asio::ssl::context>>(loaded);
    }

    asio::io_context io;
    auto log = server::stdoutLog();
    server::Service service(io.get_executor(), options, std::move(accounts), tls, log);
    if (auto error = service.Listen()) {
        return fail(*error);
    }
    auto endpoint = service.LocalEndpoint();
    log("listening on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
        ", links " + service.Site().link("<name>") + ", " + std::to_string(accounts.size()) + " accounts");

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        log("stopping");
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await service.Stop();
            io.stop();
        }, asio::detached);
    });
    asio::co_spawn(io, service.Run(), asio::detached);
    io.run();
    return 0;
}
