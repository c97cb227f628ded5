// Running one tunnel for the whole http command.
#pragma once

#include <cstdint>
#include <string>

namespace lanbeam {

// What the http command hands to the tunnel client.
struct TunnelOptions {
    std::string connectURL;  // ws:// or wss:// .../_tunnel/connect
    std::string token;       // "" for a guest
    std::string subdomain;   // the requested name, or ""
    std::int64_t port = 0;   // 1..65535
    std::string target;      // host:port the relay dials ([host]:port for IPv6)
    std::string site;        // the site URL for messages
};

// Watches the stop signals, runs the tunnel until it ends, prints the end
// message, and returns the exit status (0); ends the process itself on a
// fatal refusal.
int runTunnel(const TunnelOptions& options);

}  // namespace lanbeam
