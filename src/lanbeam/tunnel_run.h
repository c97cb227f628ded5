// The life of one tunnel: connect, serve, reconnect with back-off, end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/client.h"
#include "lanbeam/run_context.h"
#include "lanbeam/ws_dial.h"

namespace lanbeam {

struct SessionResult {
    bool established = false;
    std::string error;   // never empty
    bool fatal = false;  // a refusal that must not be retried
};

// One connection: handshake, banner, accept loop.
boost::asio::awaitable<SessionResult> session(std::shared_ptr<Client> client, RunContext& ctx);

// Calls session until the context is done, then writes the end message.
// Ends the process with status 1 on a fatal refusal.
boost::asio::awaitable<void> run(std::shared_ptr<Client> client, RunContext& ctx);

// The request header fields of the handshake, in order.
HeaderList tunnelHeaders(const Client& client);

// The text of a refusal: the trimmed body, else the status text; and
// whether it is fatal.
SessionResult classifyRefusal(const HandshakeResponse& response);

// The wait after `backoff`: doubled, at most 30 s.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds backoff);

}  // namespace lanbeam
